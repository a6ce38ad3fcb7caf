// Numbers in the settings file are the same whatever global locale the host has set: a locale
// that groups digits once made a saved 6514 read "6,514" and load back as 6.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <locale>
#include <memory>
#include <sstream>
#include <string>

#include "support/temp_dir.h"
#include "vornsyslogclient.h"

namespace {

// Groups by threes with a comma, as en_US does, without needing any locale installed.
class GroupingPunct : public std::numpunct<char> {
  protected:
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
};

enum class Source { kInstalled, kFacet };

struct LocaleCase {
    const char *name;
    Source source;
    friend void PrintTo(const LocaleCase &c, std::ostream *os) { *os << c.name; }
};

// en_US.UTF-8 as the system has it. Not one made by localedef under LOCPATH: glibc's newlocale
// leaks its search path whenever LOCPATH is set, which the leak checkers rightly report. The
// grouping facet shows the fault wherever the locale is missing.
bool InstalledLocale(std::locale *locale, std::string *why) {
    try {
        *locale = std::locale("en_US.UTF-8");
        return true;
    } catch (const std::runtime_error &) {
        *why = "en_US.UTF-8 is not installed here (the grouping facet case stands in for it)";
        return false;
    }
}

class GlobalLocale : public testing::TestWithParam<LocaleCase> {
  protected:
    void SetUp() override {
        std::string why;
        if (GetParam().source == Source::kFacet) {
            locale_ = std::locale(std::locale::classic(), new GroupingPunct);
        } else if (!InstalledLocale(&locale_, &why)) {
            GTEST_SKIP() << why;
        }
        // Only a locale that groups can show the fault.
        std::ostringstream grouped;
        grouped.imbue(locale_);
        grouped << 6514;
        ASSERT_EQ(grouped.str(), "6,514");
        previous_ = std::locale::global(locale_);
    }
    void TearDown() override {
        std::locale::global(previous_);
        std::setlocale(LC_ALL, "C");
    }

    TempDir dir_;
    std::locale locale_;
    std::locale previous_;
};

TEST_P(GlobalLocale, SavedPortIsWrittenInPlainDigitsAndLoadsBack) {
    const std::string path = dir_.Path("settings.conf");
    for (const int port : {6514, 65535, 1000000}) {
        VornSyslogSetting saved;
        saved.PortSet(port);
        ASSERT_EQ(saved.SettingSave(path), 0);
        EXPECT_NE(ReadBytes(path).find("server_port=\"" + std::to_string(port) + "\"\n"),
                  std::string::npos)
            << ReadBytes(path);
        VornSyslogSetting loaded;
        ASSERT_EQ(loaded.SettingLoad(path), 0);
        EXPECT_EQ(loaded.PortGet(), port);
    }
}

TEST_P(GlobalLocale, NumberTextIsNeverGrouped) {
    EXPECT_EQ(ullNumberToString(6514), "6514");
    EXPECT_EQ(ullNumberToString(18446744073709551615ULL), "18446744073709551615");
}

INSTANTIATE_TEST_SUITE_P(Locales, GlobalLocale,
                         testing::Values(LocaleCase{"EnUsUtf8", Source::kInstalled},
                                         LocaleCase{"GroupingFacet", Source::kFacet}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
