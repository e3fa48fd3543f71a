// What each installed module library exports: get_zorq_operations and the
// names its other users look up, plain and unmangled; nothing else. The
// dynamic symbol table is read from the file itself, and every name is
// looked up with dlsym as its users do.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// The slash in the result makes dlopen open exactly this file instead of searching the library
// path.
std::string LibPath(const std::string &name) { return std::string(ZD_TEST_LIB_DIR) + "/" + name; }

// Names the library defines in its dynamic symbol table.
std::set<std::string> DefinedDynamicSymbols(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> out;
  // The size test comes first, since the class byte and the header copy below read from the image.
  // A file that cannot be opened gives an empty image and ends here too.
  if (image.size() < sizeof(Elf64_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0 ||
      image[EI_CLASS] != ELFCLASS64) {
    ADD_FAILURE() << path << " is not a 64-bit ELF file";
    return out;
  }
  Elf64_Ehdr eh;
  std::memcpy(&eh, image.data(), sizeof(eh));
  // Section headers lie e_shentsize bytes apart in the file. They are copied out because a byte
  // buffer promises no alignment for an ELF struct at such an offset.
  auto section = [&](size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, image.data() + eh.e_shoff + i * eh.e_shentsize, sizeof(sh));
    return sh;
  };
  for (size_t i = 0; i < eh.e_shnum; i++) {
    Elf64_Shdr sh = section(i);
    // The dynamic table, not the full symbol table, is what the loader and dlsym go by.
    if (sh.sh_type != SHT_DYNSYM) continue;
    // For a symbol table, sh_link is the section index of the string table that holds its names.
    Elf64_Shdr strtab = section(sh.sh_link);
    // Entry 0 is the reserved null symbol.
    for (size_t k = 1; k < sh.sh_size / sizeof(Elf64_Sym); k++) {
      Elf64_Sym sym;
      std::memcpy(&sym, image.data() + sh.sh_offset + k * sizeof(Elf64_Sym), sizeof(sym));
      const int bind = ELF64_ST_BIND(sym.st_info), type = ELF64_ST_TYPE(sym.st_info);
      // Undefined entries are the library's own imports, and local ones cannot be found from
      // outside.
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      if (type != STT_FUNC && type != STT_OBJECT) continue;
      // st_name is a byte offset into the string table, where each name ends in a zero byte.
      out.insert(image.data() + strtab.sh_offset + sym.st_name);
    }
  }
  return out;
}

struct ModuleExports {
  const char *library;
  std::set<std::string> names;
};

// The rows are compared as whole sets, so a new export or a removed one fails the test until its
// row changes here. A function that loses its C linkage shows up as an extra, mangled name.
const ModuleExports kModules[] = {
    {"libzorq_scanctrl.so",
     {"get_zorq_operations",
      "sctrl_scan_report",
      "scanctrl_send_purge_cache_event",
      "final_xdr_wave_fields_enabled",
      "final_process_chain_info_size_threshold_kb",
      "sctrl_adv_file_info_callback",
      "backup_file",
      "save_file",
      // the module arguments
      "sctrl_max_objs",
      "sctrl_mmap_threshold",
      "sctrl_audit_performance",
      "sctrl_extract_file_count",
      "sctrl_extract_file_ratio",
      "sctrl_extract_file_size",
      "sctrl_active_content_quick",
      "sctrl_debug_kvdt",
      "sctrl_virus_info_count",
      "sctrl_object_info_count",
      "sctrl_error_info_count",
      "sctrl_debug_read_unit",
      "sctrl_orlx_paging_enable",
      "sctrl_nqapix_enable",
      "sctrl_nqapix_telemetry_enable",
      "sctrl_nqapix_telemetry_thread_count",
      "sctrl_nqapix_telemetry_stop_timeout",
      "sctrl_filetype_cache_enable",
      "sctrl_xelo_try_update",
      "sctrl_xelo_ipresolve_mode",
      "sctrl_deep_scan_enable",
      "sctrl_hypersensitive_mode_enabled",
      "sctrl_suspicious_trigger_type",
      "sctrl_xdr_wave_fields_enabled",
      "sctrl_process_chain_info_size_threshold_kb"}},
    {"libzorq_cmd_handler.so",
     {"get_zorq_operations", "printRQ", "issue_agent_event", "issue_agent_event_xelo_server_connected",
      "issue_agent_event_xelo_server_disconnected", "issue_agent_event_hc_cat_common", "issue_agent_event_vm_qtn_full",
      "issue_agent_event_sys_qtn_full"}},
    {"libzorq_amscan.so", {"get_zorq_operations", "CreateAmscanIOPlugin"}},
    {"libzorq_metainv.so",
     {"get_zorq_operations", "process_info_table_enable_from_parse", "process_info_table_debug"}},
    {"libzorq_exception.so", {"get_zorq_operations"}},
};

TEST(ModuleExports, EachLibraryExportsExactlyItsNames) {
  for (const ModuleExports &m : kModules) {
    const std::string path = LibPath(m.library);
    EXPECT_EQ(DefinedDynamicSymbols(path), m.names) << path;
    // RTLD_LOCAL keeps one module's names out of the global scope, where a library loaded later
    // could bind to them.
    void *lib = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // dlsym on a handle also looks through the library's dependencies, so this alone would not
    // show that the library itself defines the name; the set comparison above does.
    for (const std::string &name : m.names) EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << m.library << " " << name;
    // Inner names stay local.
    for (const char *inner : {"sctrl_is_going_to_stop", "sctrl_mutex", "parse_arg", "scanctrl_operations",
                              "cmd_handler_module_ope", "FreeAmscanIOPlugin", "CreateMetaInvIOPlugin"})
      EXPECT_EQ(dlsym(lib, inner), nullptr) << m.library << " " << inner;
    dlclose(lib);
  }
}

// The exported variables are the module's own, with their values at load.
TEST(ModuleExports, VariablesHoldTheirValuesAtLoad) {
  void *sc = dlopen(LibPath("libzorq_scanctrl.so").c_str(), RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(sc, nullptr) << dlerror();
  // dlsym returns an untyped pointer, so the cast has to name the variable's real type; nothing
  // checks it.
  auto *xdr = static_cast<int *>(dlsym(sc, "final_xdr_wave_fields_enabled"));
  auto *chain = static_cast<uint32_t *>(dlsym(sc, "final_process_chain_info_size_threshold_kb"));
  ASSERT_NE(xdr, nullptr);
  ASSERT_NE(chain, nullptr);
  // The test has called nothing in the module, so this is the value from loading, before an
  // argument could change it.
  EXPECT_EQ(*xdr, 0);
  EXPECT_EQ(*chain, 128u);
  // Closing may unmap the library together with its variables, so both pointers are read before
  // this.
  dlclose(sc);

  void *mi = dlopen(LibPath("libzorq_metainv.so").c_str(), RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(mi, nullptr) << dlerror();
  auto *enable = static_cast<uint32_t *>(dlsym(mi, "process_info_table_enable_from_parse"));
  auto *debug = static_cast<uint32_t *>(dlsym(mi, "process_info_table_debug"));
  ASSERT_NE(enable, nullptr);
  ASSERT_NE(debug, nullptr);
  EXPECT_EQ(*enable, 1u);
  EXPECT_EQ(*debug, 0u);
  dlclose(mi);
}

}  // namespace
