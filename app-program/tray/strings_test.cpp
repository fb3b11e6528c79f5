/*
 * Checks the choice of a table and the tables' contents. One test runs for_tag over many tags, one
 * looks for gaps in every table, and one pins a few texts word for word.
 */
#include "tray/strings.hpp"

#include <gtest/gtest.h>

namespace tray::strings {
namespace {

TEST(TrayStrings, TagsChooseTheirTable) {
  struct Case {
    const char* tag;
    const Texts* want;
  };
  // Among the less obvious cases, "fil" must not be cut down to "fi", "zh-Hans-HK" shows the
  // script beating the region, and "zh--tw" has an empty subtag in the middle.
  const Case cases[] = {
      {"en", &kEn},           {"EN_gb", &kEn},        {"En", &kEn},           {"en-US", &kEn},
      {"fr", &kFr},           {"fr-CA", &kFr},        {"fr_CA.UTF-8", &kFr},  {"de-AT", &kDe},
      {"es-419", &kEs},       {"it", &kIt},           {"nl-BE", &kNl},        {"pl", &kPl},
      {"ru", &kRu},           {"uk-UA", &kUk},        {"cs", &kCs},           {"sv-FI", &kSv},
      {"da", &kDa},           {"fi", &kFi},           {"tr", &kTr},           {"ja-JP", &kJa},
      {"ko-KR", &kKo},        {"pt", &kPtBr},         {"pt-BR", &kPtBr},      {"pt-PT", &kPtPt},
      {"pt_PT", &kPtPt},      {"PT-pt", &kPtPt},      {"nb-NO", &kNb},        {"no", &kNb},
      {"nn-NO", &kNb},        {"zh", &kZhHans},       {"zh-CN", &kZhHans},    {"zh-SG", &kZhHans},
      {"zh-Hans-HK", &kZhHans}, {"zh-HK", &kZhHant},  {"zh-MO", &kZhHant},    {"zh-TW", &kZhHant},
      {"zh-Hant", &kZhHant},  {"zh_hant_cn", &kZhHant}, {"zh-Hans", &kZhHans}, {"zh--tw", &kZhHant},
      {"fil", nullptr},       {"yue-Hant", nullptr},  {"", nullptr},          {"-en", nullptr},
      {"sr-Latn", nullptr},   {"e", nullptr},         {"C", nullptr},         {"POSIX", nullptr},
      // A region or script of another language never changes the choice.
      {"en-pt", &kEn},        {"de-hant", &kDe},      {"pt-tw", &kPtBr},
  };
  for (const auto& c : cases) {
    // Compares addresses, not texts, so two tables with equal strings could not pass for each
    // other.
    EXPECT_EQ(for_tag(c.tag), c.want) << "tag '" << c.tag << "'";
  }
}

TEST(TrayStrings, EveryTableHasAllTwelveTexts) {
  // This list is kept by hand: a new language is checked only once its table is added here.
  for (const Texts* t : {&kEn, &kZhHans, &kZhHant, &kKo, &kJa, &kTr, &kFi, &kNb, &kDa, &kSv, &kCs, &kUk, &kRu,
                         &kPl, &kNl, &kPtBr, &kPtPt, &kIt, &kEs, &kDe, &kFr}) {
    // C++ lets an initialiser stop early and leaves the remaining views empty, so a forgotten text
    // shows up only in this loop.
    for (auto text : {t->running, t->starting, t->not_responding, t->stopped, t->restart_server,
                      t->open_pairing_window, t->show_logs, t->start_with_windows, t->open_at_login, t->quit,
                      t->job_running, t->client_drives_machine}) {
      EXPECT_FALSE(text.empty()) << t->running;
    }
    // The client-drives-the-machine alert names the server app twice.
    const auto first = t->client_drives_machine.find("Vantrel Server");
    // Must stop the test here: npos + 1 wraps to 0, and the second search would begin again at the
    // start.
    ASSERT_NE(first, std::string_view::npos) << t->running;
    EXPECT_NE(t->client_drives_machine.find("Vantrel Server", first + 1), std::string_view::npos) << t->running;
  }
}

TEST(TrayStrings, TheEnglishAndFrenchTextsStandAsTranslated) {
  EXPECT_EQ(kEn.not_responding, "Not responding");
  EXPECT_EQ(kEn.job_running,
            "A job is running. Stop it from the app first: this would stop the server and cut the job short.");
  // The escapes spell out the curly quotes and apostrophe, which are easily mistaken for straight
  // ones in an editor.
  EXPECT_EQ(kEn.client_drives_machine,
            "Vantrel drives the machine from this Mac. For Vantrel Server to drive it, turn off \u201CThis Mac "
            "drives the machine\u201D in Vantrel\u2019s settings, then open Vantrel Server again.");
  EXPECT_EQ(kFr.running, "En marche");
  EXPECT_EQ(kFr.open_pairing_window, "Ouvrir une fenêtre d'appairage");
  EXPECT_EQ(kPtPt.starting, "A iniciar");
  EXPECT_EQ(kZhHant.quit, "結束");
}

}  // namespace
}  // namespace tray::strings
