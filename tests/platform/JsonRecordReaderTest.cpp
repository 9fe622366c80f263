// The wording every codec that reports a record failure as text gives: the kind, the path and the description.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/JsonRecordReader.h"

namespace quillet::platform::json {
namespace {

TEST(JsonRecordReaderWording, NamesTheKindThePathAndTheDescription) {
  const nlohmann::json record = nlohmann::json::parse(R"({"name":null,"count":-1,"items":[1,"x"],"flag":2})");
  const struct {
    const char* name;
    std::function<void()> read;
    std::string wording;
  } cases[] = {
      {"missing key", [&] { required<std::string>(record, "title", "theme"); },
       R"(keyNotFound at theme.title: No value associated with key "title".)"},
      {"null", [&] { required<std::string>(record, "name", "theme"); },
       "valueNotFound at theme.name: Expected a value but found null instead."},
      {"wrong type", [&] { required<bool>(record, "flag"); }, "typeMismatch at flag: Expected to decode Bool."},
      {"out of range", [&] { required<std::uint32_t>(record, "count"); }, "dataCorrupted at count: Number does not fit."},
      {"array element", [&] { required<std::vector<std::int64_t>>(record, "items"); },
       "typeMismatch at items[1]: Expected to decode a number."},
      {"the root value", [&] { decodeValue<std::string>(record); }, "typeMismatch: Expected to decode String."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.read();
      ADD_FAILURE() << "read";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.wording(), c.wording);
    }
  }
}

}  // namespace
}  // namespace quillet::platform::json
