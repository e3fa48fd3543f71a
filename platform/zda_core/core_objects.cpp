// The core's element classes.
#include "zda_core/core_objects.h"

namespace ZdaCore {

// AddAttribute is given the address of the member, which ties the attribute name to that field.
// The constructors below follow the same pattern.
CIdObject::CIdObject() : XMLObject(false, true), id(0) { AddAttribute(L"id", &id, 0, false); }
CIdObject::~CIdObject() {}

// The bool is ignored. The base constructor runs first, so id is added before name.
CIdNameObject::CIdNameObject(bool) { AddAttribute(L"name", &name, false); }
CIdNameObject::~CIdNameObject() {}

// Adds to what the bases have set up, giving id, name and items in that order.
CIdNameItemsObject::CIdNameItemsObject() : CIdNameObject(true) { AddAttribute(L"items", &items, false); }
CIdNameItemsObject::~CIdNameItemsObject() {}

CScanStatus::CScanStatus() : XMLObject(false, true), flag(false), scanStatus(0), scanType(0) {
  AddAttribute(L"flag", &flag, false);
  AddAttribute(L"scanStatus", &scanStatus, 0, false);
  AddAttribute(L"scanType", &scanType, 0, false);
}
CScanStatus::~CScanStatus() {}

CSchedule::CSchedule() {}
CSchedule::~CSchedule() {}
CSchedules::CSchedules() : XMLObjectList(true, false) {}
CSchedules::~CSchedules() {}

// Carries id and name from its base besides the state.
CFeature::CFeature() : CIdNameObject(true), state(0) { AddAttribute(L"state", &state, 0, false); }
CFeature::~CFeature() {}
CFeatures::CFeatures() : XMLObjectList(true, false) {}
CFeatures::~CFeatures() {}

CProxyConfiguration::CProxyConfiguration() : port(0), type(0) {
  AddAttribute(L"host", &host, false);
  AddAttribute(L"port", &port, 0, false);
  AddAttribute(L"type", &type, 0, false);
  AddAttribute(L"user", &user, false);
  AddAttribute(L"password", &password, false);
}
CProxyConfiguration::~CProxyConfiguration() {}

// The caller may pass the object's own password, in which case the copy is skipped and the null
// mark alone is cleared. The attribute is identified by the same member address that the
// constructor gave to AddAttribute.
void CProxyConfiguration::SetPassword(const wxString &p) {
  if (&p != &password) password = p;
  SetAttributeNull(&password, false);
}

CProxyConfigurations::CProxyConfigurations() : XMLObjectList(true, false) {}
CProxyConfigurations::~CProxyConfigurations() {}

// The four flags are independent and start switched off.
CNotificationConfiguration::CNotificationConfiguration()
    : XMLObject(false, true), notify1(false), notify2(false), notify3(false), notify4(false) {
  AddAttribute(L"notify1", &notify1, false);
  AddAttribute(L"notify2", &notify2, false);
  AddAttribute(L"notify3", &notify3, false);
  AddAttribute(L"notify4", &notify4, false);
}
CNotificationConfiguration::~CNotificationConfiguration() {}

}  // namespace ZdaCore
