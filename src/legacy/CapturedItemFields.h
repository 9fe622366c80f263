#pragma once
// The fields of the captured item's records, listed once for every record that stores one (the captured item
// itself and the clean-up's recovery manifest), in the order the readers check them (platform/JsonFields.h).
#include "legacy/CapturedItem.h"
#include "platform/JsonFields.h"

namespace quillet::legacy {

template <platform::json::FieldsOf<CapturedIdentity> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("device", v.device);
  field("inode", v.inode);
  field("birthTimeSeconds", v.birthTimeSeconds);
  field("birthTimeNanoseconds", v.birthTimeNanoseconds);
  field("owner", v.owner);
  field("group", v.group);
  field("fileType", v.fileType);
  field("permissions", v.permissions);
  field("flags", v.flags);
  field("size", v.size);
}

template <platform::json::FieldsOf<CapturedXattr> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("name", v.name);
  field("data", v.data);
}

template <platform::json::FieldsOf<CapturedIconFile> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("identity", v.identity);
  field("data", v.data);
  field("xattrs", v.xattrs);
}

template <platform::json::FieldsOf<CapturedItem> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("path", v.path);
  field("identity", v.identity);
  field("xattrs", v.xattrs);
  field("iconFile", v.iconFile);
}

}  // namespace quillet::legacy
