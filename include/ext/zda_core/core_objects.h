// The agent core's own element classes. Their attribute and element names
// are the core's and match what the agent sends. Members are public and
// named as their attributes.
#ifndef ZDA_CORE_CORE_OBJECTS_H
#define ZDA_CORE_CORE_OBJECTS_H

#include "zda_core/xml_object.h"

namespace ZdaCore {

class CIdObject : public XMLObject {
 public:
  CIdObject();
  ~CIdObject() override;
  int id;
};

class CIdNameObject : public CIdObject {
 public:
  explicit CIdNameObject(bool a = true);
  ~CIdNameObject() override;
  wxString name;
};

class CIdNameItemsObject : public CIdNameObject {
 public:
  CIdNameItemsObject();
  ~CIdNameItemsObject() override;
  wxString items;
};

class CScanStatus : public XMLObject {
 public:
  CScanStatus();
  ~CScanStatus() override;
  bool flag;
  int scanStatus;
  int scanType;
};

// One schedule: `items` holds one character per hour of the week (168),
// '0' for an hour in which it is off.
class CSchedule : public CIdNameItemsObject {
 public:
  CSchedule();
  ~CSchedule() override;
  static const wchar_t *ElementName() { return L"Schedule"; }
  const wchar_t *GetElementName() const override { return ElementName(); }
};

class CSchedules : public XMLObjectList {
 public:
  CSchedules();
  ~CSchedules() override;
  static const wchar_t *ElementName() { return L"Schedules"; }
  const wchar_t *GetElementName() const override { return ElementName(); }
  const wchar_t *ChildElementName() const override { return CSchedule::ElementName(); }
  XMLObject *CreateListElement() const override { return new CSchedule; }
};

// One feature; state 1 marks it enabled.
class CFeature : public CIdNameObject {
 public:
  CFeature();
  ~CFeature() override;
  static const wchar_t *ElementName() { return L"Feature"; }
  const wchar_t *GetElementName() const override { return ElementName(); }
  int state;
};

class CFeatures : public XMLObjectList {
 public:
  CFeatures();
  ~CFeatures() override;
  static const wchar_t *ElementName() { return L"Features"; }
  const wchar_t *GetElementName() const override { return ElementName(); }
  const wchar_t *ChildElementName() const override { return CFeature::ElementName(); }
  XMLObject *CreateListElement() const override { return new CFeature; }
};

class CProxyConfiguration : public CIdObject {
 public:
  CProxyConfiguration();
  ~CProxyConfiguration() override;
  static const wchar_t *ElementName() { return L"ProxyConfiguration"; }
  const wchar_t *GetElementName() const override { return ElementName(); }
  // Assigns (unless `p` is the member itself) and marks present.
  void SetPassword(const wxString &p);
  wxString host;
  int port;
  int type;
  wxString user;
  wxString password;
};

class CProxyConfigurations : public XMLObjectList {
 public:
  CProxyConfigurations();
  ~CProxyConfigurations() override;
  static const wchar_t *ElementName() { return L"ProxyConfigurations"; }
  const wchar_t *GetElementName() const override { return ElementName(); }
  const wchar_t *ChildElementName() const override { return CProxyConfiguration::ElementName(); }
  XMLObject *CreateListElement() const override { return new CProxyConfiguration; }
};

class CNotificationConfiguration : public XMLObject {
 public:
  CNotificationConfiguration();
  ~CNotificationConfiguration() override;
  static const wchar_t *ElementName() { return L"NotificationConfiguration"; }
  const wchar_t *GetElementName() const override { return ElementName(); }
  bool notify1;
  bool notify2;
  bool notify3;
  bool notify4;
};

}  // namespace ZdaCore

#endif
