// Reading one field of a trace record's body, as the trace files do for every record.
#include "sim/trace/trace_fields.h"

#include <gtest/gtest.h>

namespace {

struct FieldCase {
  const char* fields;
  const char* key;
  const char* raw;  // the value's text, "" when absent
};

TEST(TraceFields, RawValueOfAKeyIsFoundByKeyNotByTextInsideAString) {
  const FieldCase cases[] = {
      {R"("port":0,"dir":"tx","byte":65)", "port", "0"},
      {R"("port":0,"dir":"tx","byte":65)", "dir", R"("tx")"},
      {R"("port":0,"dir":"tx","byte":65)", "byte", "65"},
      {R"("port":0,"dir":"tx","byte":65)", "pin", ""},
      // a key's name inside another field's string value is not the key
      {R"("request":"GET /?byte=1,\"byte\":2","byte":7)", "byte", "7"},
      {R"("request":"a\\","x":1)", "x", "1"},
      {R"("blocked":false,"why":"wall")", "blocked", "false"},
      // arrays and objects are skipped whole, commas and keys inside them included
      {R"("walls":[[0,0,6,0],[6,0,6,4]],"n":3)", "n", "3"},
      {R"("walls":[[0,0,6,0]],"access_points":[{"name":"a,]","x":1}],"y":2)", "y", "2"},
      {R"("walls":[[0,0,6,0]],"y":2)", "walls", "[[0,0,6,0]]"},
      {R"("ap":{"x":1,"y":[2]},"x":5)", "x", "5"},
      {"", "port", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sim::trace_field_raw(c.fields, c.key), c.raw) << c.fields << " / " << c.key;
}

TEST(TraceFields, TypedReadsRefuseTheOtherType) {
  const char* fields = R"("name":"Control","state":"running","n":15,"dbm":-57)";
  EXPECT_EQ(sim::trace_field_text(fields, "name"), "Control");
  EXPECT_EQ(sim::trace_field_text(fields, "n"), std::nullopt);
  EXPECT_EQ(sim::trace_field_unsigned(fields, "n"), 15u);
  EXPECT_EQ(sim::trace_field_unsigned(fields, "name"), std::nullopt);
  EXPECT_EQ(sim::trace_field_unsigned(fields, "dbm"), std::nullopt);
  EXPECT_EQ(sim::trace_field_unsigned(fields, "absent"), std::nullopt);
}

}  // namespace
