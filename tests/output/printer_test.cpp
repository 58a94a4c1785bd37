// The printer's JSON modes, tables and the push-configuration delete answer.
#include "output/printer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace kivo::output {
namespace {

nlohmann::ordered_json record() {
  nlohmann::ordered_json j;
  j["zeta"] = "<b>&</b>";
  j["alpha"] = nlohmann::ordered_json::array({1, 2});
  j["empty"] = nlohmann::ordered_json::object();
  return j;
}

TEST(PrintJson, IndentedOrCompactOneValuePerLine) {
  struct Case {
    std::string mode;
    std::string want;
  };
  const Case cases[] = {
      {"json",
       "{\n  \"zeta\": \"<b>&</b>\",\n  \"alpha\": [\n    1,\n    2\n  ],\n  \"empty\": {}\n}\n"
       "{\n  \"zeta\": \"<b>&</b>\",\n  \"alpha\": [\n    1,\n    2\n  ],\n  \"empty\": {}\n}\n"},
      {"jsonl",
       "{\"zeta\":\"<b>&</b>\",\"alpha\":[1,2],\"empty\":{}}\n{\"zeta\":\"<b>&</"
       "b>\",\"alpha\":[1,2],\"empty\":{}}\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    Printer p(out);
    p.mode = c.mode;
    EXPECT_TRUE(p.isJson());
    ASSERT_FALSE(p.printJson(record()));
    ASSERT_FALSE(p.printJson(record()));
    EXPECT_EQ(out.str(), c.want) << c.mode;
  }
}

TEST(PrintJson, MapsAreSortedAndBadTextIsReplaced) {
  std::ostringstream out;
  Printer p(out);
  p.mode = "jsonl";
  std::map<std::string, int> m{{"b", 2}, {"a", 1}, {"c", 3}};
  nlohmann::ordered_json rec;
  rec["map"] = nlohmann::json(m);
  rec["bad"] = std::string("x\xff");
  ASSERT_FALSE(p.printJson(nlohmann::json::object({{"z", 1}, {"a", 2}})));
  ASSERT_FALSE(p.printJson(rec));
  EXPECT_EQ(out.str(), "{\"a\":2,\"z\":1}\n{\"map\":{\"a\":1,\"b\":2,\"c\":3},\"bad\":\"x\xEF\xBF\xBD\"}\n");
}

TEST(Printer, ModesOtherThanJSONAreText) {
  for (const std::string mode : {"", "text", "yaml"}) {
    std::ostringstream out;
    Printer p(out);
    p.mode = mode;
    EXPECT_FALSE(p.isJson());
    ASSERT_FALSE(p.printPushConfigDeleted("task-1", "cfg-9"));
    EXPECT_EQ(out.str(), "Deleted:  cfg-9 (task task-1)\n");
  }
  std::ostringstream out;
  Printer p(out);
  p.mode = "jsonl";
  ASSERT_FALSE(p.printPushConfigDeleted("task-1", "cfg-9"));
  EXPECT_EQ(out.str(), "{\"deleted\":true,\"id\":\"cfg-9\",\"taskId\":\"task-1\"}\n");
}

TEST(PrintTable, ColumnsAsWideAsTheWidestCellPlusTwo) {
  std::ostringstream out;
  Printer p(out);
  p.mode = "json";  // tables look the same in every mode
  ASSERT_FALSE(
      p.printTable({"SETTING", "VALUE", "SOURCE"},
                   {{"timeout", "45s", "env"}, {"agent-card", "", "default"}, {"naïve", "héllo", "flag"}}));
  EXPECT_EQ(out.str(),
            "SETTING     VALUE  SOURCE\n"
            "timeout     45s    env\n"
            "agent-card         default\n"
            "naïve       héllo  flag\n");
}

TEST(Printer, WriteErrorsAreReturned) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  Printer p(out);
  p.mode = "json";
  EXPECT_TRUE(p.printJson(record()));
  EXPECT_TRUE(p.printTable({"A"}, {}));
  EXPECT_TRUE(p.printPushConfigDeleted("t", "c"));
}

}  // namespace
}  // namespace kivo::output
