// OpenSSL set-up of the daemon: the library directory's configuration and
// providers, and the FIPS mode on request.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <string>

#include "zd_am_main.h"
#include "zorq_event.h"
#include "zorq_log.h"
#include "zorq_prefix.h"

namespace {

// Only logs; the clean-up itself is left to crypto_term.
void crypto_at_exit_cb() { ZORQ_LOG(ZORQ_LOG_CRIT, "[OSSL] ATEXIT callback executed"); }

}  // namespace

bool crypto_init() {
  // With OPENSSL_INIT_NO_ATEXIT the library registers no exit handler, so crypto_term has to be
  // called for the clean-up.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                          OPENSSL_INIT_NO_ATEXIT,
                      nullptr);
  // The default configuration is not read here; the one in the library directory is loaded
  // explicitly below.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  atexit(crypto_at_exit_cb);

  std::string libdir = ZORQPrefix::GetInstance()->GetLibDir();
  // Set before the configuration is loaded, because loading it may activate providers, which are
  // looked up in this directory.
  OSSL_PROVIDER_set_default_search_path(nullptr, libdir.c_str());
  // The name is appended directly, so GetLibDir must end in a slash.
  std::string cnf = libdir + (zd_am_fips_requested ? "openssl-fips.cnf" : "openssl-default.cnf");
  // A failure here is only logged; in FIPS mode the provider check below decides whether start-up
  // goes on.
  if (!OSSL_LIB_CTX_load_config(nullptr, cnf.c_str()))
    ZORQ_LOG(ZORQ_LOG_CRIT, "[OSSL] OSSL_LIB_CTX_load_config(%s) failed", cnf.c_str());

  if (zd_am_fips_requested) {
    // Claiming FIPS mode without the provider would leave every digest and
    // cipher failing or, worse, silently unvalidated.
    if (!OSSL_PROVIDER_available(nullptr, "fips") || !EVP_default_properties_enable_fips(nullptr, 1)) {
      ZORQ_LOG(ZORQ_LOG_CRIT, "[OSSL] FIPS mode requested but the FIPS provider is not available, exit");
      return false;
    }
    zorq_fips_mode_on = 1;
  }
  ZORQ_LOG(ZORQ_LOG_CRIT, "[OSSL] fips_mode=%d", zorq_fips_mode_on);
  ZORQ_LOG(ZORQ_LOG_CRIT, "[OSSL] OSSL_PROVIDER_available(base)=%d", OSSL_PROVIDER_available(nullptr, "base"));
  ZORQ_LOG(ZORQ_LOG_CRIT, "[OSSL] OSSL_PROVIDER_available(default)=%d", OSSL_PROVIDER_available(nullptr, "default"));
  ZORQ_LOG(ZORQ_LOG_CRIT, "[OSSL] OSSL_PROVIDER_available(fips)=%d", OSSL_PROVIDER_available(nullptr, "fips"));
  return true;
}

// OpenSSL cannot be initialised again after this, so nothing may use it later in the process.
void crypto_term() {
  ZORQ_LOG(ZORQ_LOG_CRIT, "[OSSL] cleanup doing");
  OPENSSL_cleanup();
  ZORQ_LOG(ZORQ_LOG_CRIT, "[OSSL] cleanup done");
}
