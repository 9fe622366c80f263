// The simulated IconServices' descriptors are written and read from one field list. This test keeps the
// descriptor's earlier writer and reader, as they stood with every field listed in the writer and again in the
// reader, and shows through the state's public encoder and decoder that the list gives the same state file bytes
// and the same descriptor or the same failure (its type and its text), over the descriptors of the state's tests
// and a generated set, each one change away and with two members wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <iostream>
#include <limits>
#include <string>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Json.h"
#include "platform/iconservices/SimulatedIconServicesState.h"
#include "support/FieldListChecks.h"

namespace quillet::platform::iconservices {
namespace {

using nlohmann::json;

// ---- the earlier writer and reader of a descriptor, as they were ----

struct EarlierDescriptor {
  static json encode(const DescriptorSpec& d) {
    return {{"width", d.width}, {"height", d.height}, {"scale", d.scale}, {"isNull", d.isNull},
            {"withoutGeometry", d.withoutGeometry}};
  }
  // What the state's reader made of one descriptor: the descriptor, or the failure's type and text.
  static std::string read(const json& d) {
    try {
      const DescriptorSpec descriptor{d.at("width").get<double>(), d.at("height").get<double>(),
                                      d.at("scale").get<double>(), d.at("isNull").get<bool>(),
                                      d.at("withoutGeometry").get<bool>()};
      if (!std::isfinite(descriptor.width) || !std::isfinite(descriptor.height) || !std::isfinite(descriptor.scale))
        throw std::runtime_error("a descriptor out of range");
      return text(descriptor);
    } catch (const json::exception& error) {
      return failure(std::runtime_error(error.what()));
    } catch (const std::runtime_error& error) {
      return failure(error);
    }
  }
  static std::string text(const DescriptorSpec& d) {
    return json({d.width, d.height, d.scale, d.isNull, d.withoutGeometry}).dump();
  }
  static std::string failure(const std::exception& error) {
    return std::string(typeid(error).name()) + " " + error.what();
  }
};

ServiceState stateWith(const std::vector<DescriptorSpec>& descriptors) {
  ServiceState state = ServiceState::fresh();
  state.sequence = 12;
  state.descriptors = descriptors;
  return state;
}

// The state's decoder on a state whose only descriptor is `descriptor`, in the form EarlierDescriptor::read gives.
std::string readNow(const json& descriptor) {
  json document = json::parse(encodeState(stateWith({})));
  document["descriptors"] = json::array({descriptor});
  try {
    const ServiceState state = decodeState(document.dump());
    if (state.descriptors.size() != 1) return "descriptors: " + std::to_string(state.descriptors.size());
    return EarlierDescriptor::text(state.descriptors.front());
  } catch (const std::runtime_error& error) {
    return EarlierDescriptor::failure(error);
  }
}

std::size_t compareReading(const json& descriptor) {
  std::vector<json> documents{descriptor};
  for (json& changed : quillet::testing::oneChangeAway(descriptor)) documents.push_back(std::move(changed));
  for (json& changed : quillet::testing::twoMembersWrong(descriptor)) documents.push_back(std::move(changed));
  // The earlier reader gets the document as the state's parser gives it (which reads -0.0 as the integer 0).
  for (const json& document : documents)
    EXPECT_EQ(readNow(document), EarlierDescriptor::read(platform::json::parse(document.dump()))) << document;
  return documents.size();
}

// The earlier state file bytes: the state's document with its descriptors as the earlier writer wrote them.
std::string earlierStateText(const ServiceState& state) {
  json document = json::parse(encodeState(state));
  json descriptors = json::array();
  for (const DescriptorSpec& d : state.descriptors) descriptors.push_back(EarlierDescriptor::encode(d));
  document["descriptors"] = std::move(descriptors);
  return document.dump(1) + "\n";
}

TEST(SimulatedStateFieldList, DescriptorsHaveTheSameBytesAndReadAsTheEarlierReaderReadThem) {
  // The descriptors of the state's tests, then a generated set.
  std::vector<DescriptorSpec> descriptors = {{}, {512, 512, 2, false, false}, {16, 16, 1, true, false},
                                             {32, 32, 1, false, true}, {0.5, 1e300, -0.0, true, true}};
  quillet::testing::FieldValues values(0x69636f6eULL);
  const double edges[] = {0, 1, -1, 0.1, 1e-310, 9007199254740993.0, std::numeric_limits<double>::max(),
                          -std::numeric_limits<double>::max(), 4294967295.0, 2.5};
  for (int i = 0; i < 40; ++i) {
    descriptors.push_back(DescriptorSpec{edges[values.below(std::size(edges))], edges[values.below(std::size(edges))],
                                         edges[values.below(std::size(edges))], values.chance(), values.chance()});
  }
  std::size_t compared = 0;
  for (std::size_t i = 0; i < descriptors.size(); i += 5) {
    const std::vector<DescriptorSpec> some(descriptors.begin() + static_cast<std::ptrdiff_t>(i),
                                           descriptors.begin() + static_cast<std::ptrdiff_t>(std::min(i + 5, descriptors.size())));
    const ServiceState state = stateWith(some);
    const std::string text = encodeState(state);
    EXPECT_EQ(text, earlierStateText(state));
    const ServiceState read = decodeState(text);
    ASSERT_EQ(read.descriptors.size(), some.size());
    for (std::size_t k = 0; k < some.size(); ++k)
      EXPECT_EQ(EarlierDescriptor::text(read.descriptors[k]),
                EarlierDescriptor::read(platform::json::parse(EarlierDescriptor::encode(some[k]).dump())))
          << "reads back as the earlier reader read it";
  }
  for (const DescriptorSpec& d : descriptors) compared += compareReading(EarlierDescriptor::encode(d));
  // Texts no writer gives: a whole-number real, an integer for a flag, a key of no field.
  for (const char* text : {R"({"width":1,"height":2.0,"scale":1e2,"isNull":false,"withoutGeometry":false})",
                           R"({"width":1,"height":2,"scale":1,"isNull":0,"withoutGeometry":false})",
                           R"({"width":1,"height":2,"scale":1,"isNull":false,"withoutGeometry":false,"extra":1})"}) {
    json document;
    try {
      document = json::parse(text);
    } catch (const json::exception&) {
      continue;
    }
    compared += compareReading(document);
  }
  EXPECT_GT(compared, 2000u);
  std::cout << "simulated state descriptors: " << descriptors.size() << " written, " << compared
            << " documents compared\n";
}

}  // namespace
}  // namespace quillet::platform::iconservices
