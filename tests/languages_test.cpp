// The tool in the languages of its archive, as an operator in each sees it: the usage text, a tool
// error with its cause, and the time of a listing block in the locale's short date and medium time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/testing/scratch_dir.h"
#include "platform/viewhost/testing/service_process.h"
#include "tests/run_tool.h"

namespace EndToEnd {
namespace {

using namespace std::chrono_literals;

// Generous for the sanitizer builds; a healthy run takes a small part of it.
constexpr auto kPrompt = 20s;

std::string Printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printed(const char* format, ...) {
  char text[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

int Hour12(const std::tm& t) { return t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12; }

struct LanguageCase {
  const char* lang;   // LANG; "" for none (English)
  std::string usage;  // what follows the fields and code lines of a bare call
  std::string error;  // the tool's line for a local connection to HUB that fails
  std::string cause;  // its cause; "@" stands for the socket's path
  // The block time of a listing for the UTC time `t`.
  std::function<std::string(const std::tm& t)> time;
};

const LanguageCase kCases[] = {
    {"",
     "Usage: tarnwick.exe <hostname> <user> <password> <service> <query>\n"
     "Where: <service> - HUB | VLT | WEX | DML | DB\n"
     "       <query> - <object_type>\n"
     "               | pattern <pattern> [options <options>]\n"
     "               | pattern_file <filename> [options_file <filename>] [report]\n",
     "Error 0x3: Failed to create local connection with HUB\n", "No service is listening at @.\n",
     [](const std::tm& t) {
       return Printed("%d/%d/%02d %d:%02d:%02d %s", t.tm_mon + 1, t.tm_mday, t.tm_year % 100,
                      Hour12(t), t.tm_min, t.tm_sec, t.tm_hour < 12 ? "AM" : "PM");
     }},
    {"de_DE.UTF-8",
     "Aufruf: tarnwick.exe <Hostname> <Benutzer> <Passwort> <Dienst> <Abfrage>\n"
     "Dabei: <Dienst> - HUB | VLT | WEX | DML | DB\n"
     "       <Abfrage> - <Objekttyp>\n"
     "                 | pattern <Muster> [options <Optionen>]\n"
     "                 | pattern_file <Dateiname> [options_file <Dateiname>] [report]\n",
     "Fehler 0x3: Die lokale Verbindung mit HUB konnte nicht hergestellt werden\n",
     "An @ lauscht kein Dienst.\n",
     [](const std::tm& t) {
       return Printed("%02d.%02d.%02d %02d:%02d:%02d", t.tm_mday, t.tm_mon + 1, t.tm_year % 100,
                      t.tm_hour, t.tm_min, t.tm_sec);
     }},
    {"ru_RU.UTF-8",
     "Использование: tarnwick.exe <имя узла> <пользователь> <пароль> <служба> <запрос>\n"
     "Где: <служба> - HUB | VLT | WEX | DML | DB\n"
     "     <запрос> - <тип объекта>\n"
     "              | pattern <шаблон> [options <параметры>]\n"
     "              | pattern_file <имя файла> [options_file <имя файла>] [report]\n",
     "Ошибка 0x3: Не удалось создать локальное соединение с HUB\n",
     "По адресу @ служба не ожидает соединений.\n",
     [](const std::tm& t) {
       return Printed("%02d.%02d.%d %02d:%02d:%02d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900,
                      t.tm_hour, t.tm_min, t.tm_sec);
     }},
    // Year first, a 24-hour clock without a leading zero.
    {"ja_JP.UTF-8",
     "使用法: tarnwick.exe <ホスト名> <ユーザー> <パスワード> <サービス> <クエリ>\n"
     "ここで: <サービス> - HUB | VLT | WEX | DML | DB\n"
     "        <クエリ> - <オブジェクト型>\n"
     "                 | pattern <パターン> [options <オプション>]\n"
     "                 | pattern_file <ファイル名> [options_file <ファイル名>] [report]\n",
     "エラー 0x3: HUB とのローカル接続を作成できませんでした\n",
     "@ で待ち受けているサービスはありません。\n",
     [](const std::tm& t) {
       return Printed("%d/%02d/%02d %d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                      t.tm_hour, t.tm_min, t.tm_sec);
     }},
    // Day first, a 12-hour clock.
    {"hi_IN.UTF-8",
     "उपयोग: tarnwick.exe <होस्ट नाम> <उपयोगकर्ता> <पासवर्ड> <सेवा> <क्वेरी>\n"
     "जहाँ: <सेवा> - HUB | VLT | WEX | DML | DB\n"
     "     <क्वेरी> - <ऑब्जेक्ट प्रकार>\n"
     "            | pattern <पैटर्न> [options <विकल्प>]\n"
     "            | pattern_file <फ़ाइल नाम> [options_file <फ़ाइल नाम>] [report]\n",
     "त्रुटि 0x3: HUB के साथ स्थानीय कनेक्शन नहीं बनाया जा सका\n", "@ पर कोई सेवा सुन नहीं रही है।\n",
     [](const std::tm& t) {
       return Printed("%d/%d/%02d %d:%02d:%02d %s", t.tm_mday, t.tm_mon + 1, t.tm_year % 100,
                      Hour12(t), t.tm_min, t.tm_sec, t.tm_hour < 12 ? "am" : "pm");
     }},
    // A two-digit year first, the half of the day before the 12-hour clock.
    {"ko_KR.UTF-8",
     "사용법: tarnwick.exe <호스트 이름> <사용자> <비밀번호> <서비스> <쿼리>\n"
     "여기서: <서비스> - HUB | VLT | WEX | DML | DB\n"
     "        <쿼리> - <개체 유형>\n"
     "               | pattern <패턴> [options <옵션>]\n"
     "               | pattern_file <파일 이름> [options_file <파일 이름>] [report]\n",
     "오류 0x3: HUB과(와) 로컬 연결을 만들지 못했습니다\n",
     "@에서 수신 대기 중인 서비스가 없습니다.\n",
     [](const std::tm& t) {
       return Printed("%02d. %d. %d. %s %d:%02d:%02d", t.tm_year % 100, t.tm_mon + 1, t.tm_mday,
                      t.tm_hour < 12 ? "오전" : "오후", Hour12(t), t.tm_min, t.tm_sec);
     }},
};

std::string Name(const LanguageCase& c) { return *c.lang ? c.lang : "en"; }

Environment Language(const LanguageCase& c, Environment env = {}) {
  if (*c.lang) env["LANG"] = c.lang;
  return env;
}

TEST(LanguagesTest, UsageText) {
  for (const LanguageCase& c : kCases) {
    SCOPED_TRACE(Name(c));
    const RunResult r = EndToEnd::Run({}, Language(c));
    EXPECT_EQ(r.output, ",,*****,,,,,,,.\ncode: 1\n" + c.usage);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errors, "");
  }
}

TEST(LanguagesTest, ToolErrorAndItsCause) {
  const Testing::ScratchDir sockets("tarnwick_languages_sockets");
  for (const LanguageCase& c : kCases) {
    SCOPED_TRACE(Name(c));
    std::string cause = c.cause;
    cause.replace(cause.find('@'), 1, sockets.Root() + "/service-33");
    const RunResult r = EndToEnd::Run({"localhost", "u", "p", "HUB", "Type"},
                                      Language(c, {{"TARNWICK_IPC_DIR", sockets.Root()}}));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.output.rfind(c.error, 0), 0u) << r.output;
    EXPECT_NE(r.output.find(": " + cause), std::string::npos) << r.output;
    EXPECT_EQ(r.errors, "");
  }
}

// Each listing block carries the time it was printed at, in the short date and medium time of
// the environment's locale.
TEST(LanguagesTest, ListingTimeInTheLocalesShortForm) {
  ViewhostTesting::ServiceWorld world("tarnwick_languages_test");
  ASSERT_TRUE(world.Made());
  const std::string sockets = world.Scratch().Path("sockets");
  ASSERT_EQ(::mkdir(sockets.c_str(), 0700), 0);
  const ViewhostTesting::ServiceProcess service(world.Arguments(
      sockets, world.Scratch().Path("control"), {"--service", "33", "--interface-version", "1"}));
  ASSERT_TRUE(service.Ready());

  for (const LanguageCase& c : kCases) {
    SCOPED_TRACE(Name(c));
    const std::time_t before = std::time(nullptr);
    // The end of standard input ends listening after the opening blocks.
    const RunResult r =
        EndToEnd::Run({"localhost", "u", "p", "HUB", "Task"},
                      Language(c, {{"TARNWICK_IPC_DIR", sockets}, {"TZ", "UTC"}}), "", kPrompt);
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string head = "<created id=\"";
    ASSERT_EQ(r.output.rfind(head, 0), 0u) << r.output;
    const size_t start = r.output.find("\" time=\"");
    const size_t end = r.output.find("\">\n", start);
    ASSERT_NE(end, std::string::npos) << r.output;
    const std::string printed = r.output.substr(start + 8, end - start - 8);
    bool matched = false;
    for (std::time_t t = before; t <= after && !matched; ++t) {
      std::tm fields;
      ASSERT_NE(gmtime_r(&t, &fields), nullptr);
      matched = printed == c.time(fields);
    }
    EXPECT_TRUE(matched) << printed << " is not " << c.time(*std::gmtime(&before)) << " or later";
  }
}

}  // namespace
}  // namespace EndToEnd
