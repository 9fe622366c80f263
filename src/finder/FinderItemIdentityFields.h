#pragma once
// The fields of an item's identity, listed once for every record that stores one (the Finder icon backups and
// the system-icon self-test's baseline), in the order the readers check them.
#include "finder/FinderIconMetadata.h"
#include "platform/JsonFields.h"

namespace quillet::finder {

template <platform::json::FieldsOf<FinderItemIdentity> Self, class Field>
void describeFields(Self& v, Field&& field) {
  field("deviceID", v.deviceID);
  field("inode", v.inode);
  field("birthTimeSeconds", v.birthTimeSeconds);
  field("birthTimeNanoseconds", v.birthTimeNanoseconds);
  field("fileType", v.fileType);
}

}  // namespace quillet::finder
