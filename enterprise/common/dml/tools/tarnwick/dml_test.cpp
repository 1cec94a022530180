// Tests of the Report flow over a fake post office.
#include "enterprise/common/dml/tools/tarnwick/dml.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "enterprise/common/async/action.h"
#include "enterprise/common/dml/readers.h"
#include "enterprise/common/dml/tools/tarnwick/exit_code.h"
#include "enterprise/common/por/test_units.h"

namespace Tarnwick {
namespace {

using Por::Testing::Composite;
using Por::Testing::Named;
using Por::Testing::Nil;
using Por::Testing::Str;
using Por::Testing::WithTraits;

// Delivers its objects inline, then completes with `result`.
class FakePostOffice : public Dml::PostOffice {
 public:
  std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint&, const Dml::ViewSpec&,
                                        const std::shared_ptr<Dml::ReportReader>&,
                                        std::unique_ptr<Dml::Subscription>&,
                                        Async::ActionHandler& handler) override {
    handler.Completed(Common::Error(0x99, "not here", Common::LineTag{}));
    return nullptr;
  }
  std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entry, const Dml::ViewSpec&,
                                     const std::shared_ptr<Dml::ReportReader>& reader,
                                     Async::ActionHandler& handler) override {
    entryFile = entry.File;
    entryLine = entry.Line;
    for (const auto& object : objects) reader->OnObject(*object);
    handler.Completed(result);
    return nullptr;
  }

  std::vector<std::shared_ptr<const Por::View::Unit>> objects;
  Common::Error result;
  std::string entryFile;
  uint32_t entryLine = 0;
};

class CaptureOutput {
 public:
  CaptureOutput() : previous_(std::cout.rdbuf(text_.rdbuf())) {}
  ~CaptureOutput() { std::cout.rdbuf(previous_); }
  std::string Text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* previous_;
};

TEST(ReportFlowTest, PrintsEachObjectWithTheEntryPointOfReport) {
  FakePostOffice office;
  office.objects = {Composite(Named{"Id", WithTraits(Str(u"k"), Named{"PrimaryKey", Nil()})})};
  CaptureOutput output;
  Report(office, Dml::ViewSpec());
  EXPECT_EQ(office.entryFile, "enterprise/common/dml/tools/tarnwick/dml");
  EXPECT_EQ(office.entryLine, 155u);
  EXPECT_EQ(output.Text().rfind("<object id=\"", 0), 0u) << output.Text();
  EXPECT_NE(output.Text().find("    Id (Common::String) = k\n"), std::string::npos);
}

TEST(ReportFlowTest, FailureBecomesToolError5WithTheCause) {
  FakePostOffice office;
  office.objects = {Composite(Named{"Id", WithTraits(Str(u"k"), Named{"PrimaryKey", Nil()})})};
  office.result = Common::Error(0x5d0007, "damaged", Common::LineTag{});
  CaptureOutput output;
  try {
    Report(office, Dml::ViewSpec());
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    const Common::ErrorRecord* record = error.GetRecord();
    EXPECT_EQ(record->code, static_cast<unsigned>(ERROR_REPORT));
    EXPECT_EQ(record->Message(), u"Report from data source has failed.");
    EXPECT_STREQ(record->file, "enterprise/common/dml/tools/tarnwick/dml");
    EXPECT_STREQ(record->function, "Report");
    EXPECT_EQ(record->line, 159u);
    EXPECT_EQ(record->cause, office.result.GetRecord());
  }
  // What was printed before the failure stays printed.
  EXPECT_NE(output.Text().find("</object>\n\n"), std::string::npos);
}

}  // namespace
}  // namespace Tarnwick
