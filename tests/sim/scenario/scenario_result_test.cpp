// A scenario's result survives its trip through JSON (from each run to the set's runner),
// and the JUnit XML that CI reads holds a test case per scenario with its steps.
#include "sim/scenario/scenario_result.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <string>

namespace {

// Both tests start from sample(), a two-step result ending at 12.345 s of virtual time, whose
// second step and failure text depend on whether it passed. One test sends it through to_json and
// from_json and compares the fields. The other gives to_junit a passed, a failed and a broken
// result and reads the XML back with tinyxml2. Quotes, angle brackets, an ampersand, a carriage
// return and newlines sit in the texts so that both formats have to escape them.
sim::scenario::ScenarioResult sample(const std::string& file, bool passed) {
  sim::scenario::ScenarioResult r;
  r.file = file;
  r.name = "name of " + file + " <&\">";
  r.passed = passed;
  r.virtual_ns = 12'345'000'000;
  // Filled by position: number, line, kind, name, what is awaited, status, begin and end in
  // nanoseconds, note. The property strings checked below show the same order.
  r.steps.push_back({1, 5, "wait", "", "\"OK\" on the console", "held", 0, 2'000'000'000, "a note\r"});
  r.steps.push_back({2, 7, "expect_motor", "turn", "a motor command", passed ? "held" : "failed", 2'000'000'000,
                     12'345'000'000, ""});
  if (!passed) r.failure = "FAIL x.yaml:7: step 2 (expect_motor, turn): waited\nlast lines\n";
  return r;
}

TEST(ScenarioResult, JsonGivesBackEveryField) {
  const auto r = sample("a.yaml", false);
  const auto back = sim::scenario::from_json(sim::scenario::to_json(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->file, r.file);
  EXPECT_EQ(back->name, r.name);
  EXPECT_EQ(back->passed, r.passed);
  EXPECT_EQ(back->virtual_ns, r.virtual_ns);
  EXPECT_EQ(back->failure, r.failure);
  ASSERT_EQ(back->steps.size(), 2u);
  EXPECT_EQ(back->steps[0].note, "a note\r");
  EXPECT_EQ(back->steps[1].name, "turn");
  EXPECT_EQ(back->steps[1].status, "failed");
  EXPECT_EQ(back->steps[1].began_ns, 2'000'000'000u);
  // Valid JSON with a number where the file name belongs is refused just as text that is not JSON
  // is.
  EXPECT_FALSE(sim::scenario::from_json("{\"file\": 3}"));
  EXPECT_FALSE(sim::scenario::from_json("not json"));
}

TEST(ScenarioResult, JUnitHasATestCasePerScenarioWithItsStepsAsProperties) {
  auto broken = sample("c.yaml", false);
  // This result has a failure text as well, yet it counts as an error and not as a failure: one of
  // each among three.
  broken.error = "the run ended with status 134 without a result:\nboom";
  const std::string xml = sim::scenario::to_junit({sample("a.yaml", true), sample("b.yaml", false), broken});
  tinyxml2::XMLDocument doc;
  // Parsing is itself a check, since a bare < or & from the names would make the XML malformed.
  ASSERT_EQ(doc.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml;
  const auto* suites = doc.FirstChildElement("testsuites");
  ASSERT_NE(suites, nullptr);
  EXPECT_STREQ(suites->Attribute("tests"), "3");
  EXPECT_STREQ(suites->Attribute("failures"), "1");
  EXPECT_STREQ(suites->Attribute("errors"), "1");
  const auto* suite = suites->FirstChildElement("testsuite");
  ASSERT_NE(suite, nullptr);
  std::vector<const tinyxml2::XMLElement*> cases;
  for (auto* c = suite->FirstChildElement("testcase"); c != nullptr; c = c->NextSiblingElement("testcase")) cases.push_back(c);
  ASSERT_EQ(cases.size(), 3u);
  EXPECT_STREQ(cases[0]->Attribute("classname"), "a.yaml");
  EXPECT_STREQ(cases[0]->Attribute("name"), "name of a.yaml <&\">");
  EXPECT_STREQ(cases[0]->Attribute("time"), "12.345");
  EXPECT_EQ(cases[0]->FirstChildElement("failure"), nullptr);
  std::vector<std::string> properties;
  for (auto* p = cases[0]->FirstChildElement("properties")->FirstChildElement("property"); p != nullptr;
       p = p->NextSiblingElement("property"))
    properties.push_back(std::string(p->Attribute("name")) + " = " + p->Attribute("value"));
  ASSERT_EQ(properties.size(), 2u);
  // The carriage return of the note comes out as a question mark, and the empty step name leaves
  // nothing after the kind.
  EXPECT_EQ(properties[0], "step 1 (line 5, wait) = held: \"OK\" on the console (0.000 s to 2.000 s): a note?");
  EXPECT_EQ(properties[1], "step 2 (line 7, expect_motor, turn) = held: a motor command (2.000 s to 12.345 s)");
  const auto* failure = cases[1]->FirstChildElement("failure");
  ASSERT_NE(failure, nullptr);
  // The message attribute holds just the first line of the failure; the element's text keeps all
  // of it, final newline included.
  EXPECT_STREQ(failure->Attribute("message"), "FAIL x.yaml:7: step 2 (expect_motor, turn): waited");
  EXPECT_EQ(std::string(failure->GetText()), sample("b.yaml", false).failure);
  const auto* error = cases[2]->FirstChildElement("error");
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->Attribute("message"), "the run ended with status 134 without a result:");
}

}  // namespace
