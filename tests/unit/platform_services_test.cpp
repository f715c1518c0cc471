// The services the rest of the library leans on: the log writer and its
// formatter, source locations, time text, the clock, media ids and the
// watermark check.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "FakeClock.h"
#include "LedgerAllocator.h"
#include "LogCapture.h"
#include "LogControl.h"
#include "MediaId.h"
#include "Stream.h"
#include "StreamBuilder.h"
#include "StringUtil.h"
#include "SysLog.h"
#include "Watermarker.h"

namespace Tamrel {
namespace {

using Test::FakeClock;
using Test::LedgerAllocator;
using Test::LogCapture;
using Test::StreamBuilder;

// ------------------------------------------------------------- formatter

struct FormatCase {
  // Becomes the last part of the test's name, so it must be unique within its table and use
  // letters, digits and underscores only, as GoogleTest demands.
  const char* name;
  std::wstring expected;
  // Each row needs its own number and types of arguments, so it stores the whole call to be run
  // later instead of a format and a list of values.
  std::function<std::wstring()> format;
};

// The format of the stream queue's refused-duplicate warning.
constexpr const wchar_t* kDuplicateFormat =
    L"Stream Duplicated. LastPushedTime %09I64u [%s] === time %09I64u [Type:%d] [State:%d] \n";

// As in the Windows wide formatter, %s takes wide text and %S narrow text. Width counts everything
// printed: %#06X of 31 spends two of its six places on 0X and leaves four digits, 001F. Precision
// applies before width: %5.3d of 5 first becomes 005, then gets two spaces in front.
const FormatCase kFormatCases[] = {
    {"d_positive", L"42", [] { return SysLog::Format(L"%d", 42); }},
    {"d_negative", L"-42", [] { return SysLog::Format(L"%d", -42); }},
    {"d_int_min", L"-2147483648", [] { return SysLog::Format(L"%d", INT_MIN); }},
    {"i_same_as_d", L"-7", [] { return SysLog::Format(L"%i", -7); }},
    {"u_max", L"4294967295", [] { return SysLog::Format(L"%u", UINT_MAX); }},
    {"I64u_max", L"18446744073709551615", [] { return SysLog::Format(L"%I64u", uint64_t(UINT64_MAX)); }},
    {"I64u_zero", L"0", [] { return SysLog::Format(L"%I64u", uint64_t(0)); }},
    {"09I64u_pads", L"000000042", [] { return SysLog::Format(L"%09I64u", uint64_t(42)); }},
    {"09I64u_wider_value", L"1234567890123", [] { return SysLog::Format(L"%09I64u", uint64_t(1234567890123)); }},
    // A negative time passed to %I64u prints as its unsigned 64-bit value.
    {"09I64u_negative_time", L"18446744073709551611", [] { return SysLog::Format(L"%09I64u", int64_t(-5)); }},
    {"I64d_min", L"-9223372036854775808", [] { return SysLog::Format(L"%I64d", int64_t(INT64_MIN)); }},
    {"I64d_max", L"9223372036854775807", [] { return SysLog::Format(L"%I64d", int64_t(INT64_MAX)); }},
    {"I64d_negative_zero_padded", L"-00000005", [] { return SysLog::Format(L"%09I64d", int64_t(-5)); }},
    {"lld_like_I64d", L"-1", [] { return SysLog::Format(L"%lld", -1LL); }},
    {"I32d", L"-3", [] { return SysLog::Format(L"%I32d", -3); }},
    {"s_wide", L"[abc]", [] { return SysLog::Format(L"[%s]", L"abc"); }},
    {"s_wide_non_ascii", L"\u00e9\u4e2d", [] { return SysLog::Format(L"%s", L"\u00e9\u4e2d"); }},
    {"s_null", L"(null)", [] { return SysLog::Format(L"%s", static_cast<const wchar_t*>(nullptr)); }},
    {"S_narrow", L"<abc>", [] { return SysLog::Format(L"<%S>", "abc"); }},
    {"S_null", L"(null)", [] { return SysLog::Format(L"%S", static_cast<const char*>(nullptr)); }},
    {"s_width_right", L"   ab", [] { return SysLog::Format(L"%5s", L"ab"); }},
    {"s_width_left", L"ab   |", [] { return SysLog::Format(L"%-5s|", L"ab"); }},
    {"s_precision", L"ab", [] { return SysLog::Format(L"%.2s", L"abcdef"); }},
    {"S_width_precision", L"  abc", [] { return SysLog::Format(L"%5.3S", "abcdef"); }},
    {"x_lower", L"ff", [] { return SysLog::Format(L"%x", 255u); }},
    {"X_upper", L"ABCDEF", [] { return SysLog::Format(L"%X", 0xABCDEFu); }},
    {"x_negative_int", L"ffffffff", [] { return SysLog::Format(L"%x", -1); }},
    {"I64X", L"FFFFFFFFFFFFFFFF", [] { return SysLog::Format(L"%I64X", uint64_t(UINT64_MAX)); }},
    {"x_alternate", L"0x1f", [] { return SysLog::Format(L"%#x", 31u); }},
    {"X_alternate_zero_padded", L"0X001F", [] { return SysLog::Format(L"%#06X", 31u); }},
    {"x_zero_padded", L"00ff", [] { return SysLog::Format(L"%04x", 255u); }},
    {"percent", L"100%", [] { return SysLog::Format(L"100%%"); }},
    {"percent_between", L"1%2", [] { return SysLog::Format(L"%d%%%d", 1, 2); }},
    {"width_right", L"   42", [] { return SysLog::Format(L"%5d", 42); }},
    {"width_left", L"42   |", [] { return SysLog::Format(L"%-5d|", 42); }},
    {"width_narrower_than_value", L"123456", [] { return SysLog::Format(L"%3d", 123456); }},
    {"zero_pad_negative", L"-0042", [] { return SysLog::Format(L"%05d", -42); }},
    {"left_overrides_zero", L"-42  |", [] { return SysLog::Format(L"%-05d|", -42); }},
    {"plus_flag", L"+5", [] { return SysLog::Format(L"%+d", 5); }},
    {"plus_flag_negative", L"-5", [] { return SysLog::Format(L"%+d", -5); }},
    {"space_flag", L" 5", [] { return SysLog::Format(L"% d", 5); }},
    {"plus_zero_padded", L"+0005", [] { return SysLog::Format(L"%+05d", 5); }},
    {"precision_pads_digits", L"  005", [] { return SysLog::Format(L"%5.3d", 5); }},
    {"star_width", L"   7", [] { return SysLog::Format(L"%*d", 4, 7); }},
    {"char", L"A", [] { return SysLog::Format(L"%c", L'A'); }},
    {"unknown_conversion_copied", L"%q1", [] { return SysLog::Format(L"%q%d", 1); }},
    {"dangling_percent_dropped", L"abc", [] { return SysLog::Format(L"abc%"); }},
    {"duplicate_sample_warning",
     L"Stream Duplicated. LastPushedTime 000001234 [1234] === time 000001200 [Type:1] [State:0] \n",
     [] {
       // The %09I64u fields pad 1234 to 000001234, while the bracketed text from ToSimpleString
       // stays unpadded. The temporary string behind c_str() lives until the end of the full
       // expression, so the pointer is valid for the whole call to Format.
       const int64_t last = 1234, time = 1200;
       return SysLog::Format(kDuplicateFormat, last, ToSimpleString(last).c_str(), time, 1, 0);
     }},
    {"duplicate_sample_warning_wide_times",
     L"Stream Duplicated. LastPushedTime 9223372036854775807 [9223372036854775807] === time 000000000 "
     L"[Type:2] [State:3] \n",
     [] {
       // INT64_MAX has 19 digits, more than the width of 9, so it is printed whole and without
       // padding, while a time of 0 fills the field with nine zeros.
       const int64_t last = INT64_MAX, time = 0;
       return SysLog::Format(kDuplicateFormat, last, ToSimpleString(last).c_str(), time, 2, 3);
     }},
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name when a
// test fails; without it the message would show the raw bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// Has no state of its own; it only ties the row type to the parameterized tests.
class FormatTable : public ::testing::TestWithParam<FormatCase> {};

// The stored call runs here and not while the table is built, so a failure is reported under the
// row it belongs to.
TEST_P(FormatTable, FormatsEachConversion) { EXPECT_EQ(GetParam().format(), GetParam().expected); }

// Names each test after its row, as in Conversions/FormatTable.FormatsEachConversion/d_int_min.
// Without the lambda the rows would be numbered, and inserting one would rename those behind it.
INSTANTIATE_TEST_SUITE_P(Conversions, FormatTable, ::testing::ValuesIn(kFormatCases),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

// ------------------------------------------------------------ levels, sinks

TEST(SysLog, EveryLevelIsOffByDefault) {
  // The loop goes one step past both ends of 0..31. The switches are shared by the whole process,
  // so this test holds only if tests that ran earlier left every level off.
  for (int level = -1; level <= 32; ++level) EXPECT_FALSE(SysLog::IsEnabled(kLogModule, level)) << level;
}

TEST(SysLog, LevelsSwitchOnAndOffOneByOne) {
  // Level 2 goes on before level 5 goes off, so for a moment both are on; switching one off must
  // then leave the other as it was.
  SetLogLevelEnabled(5, true);
  EXPECT_TRUE(SysLog::IsEnabled(kLogModule, 5));
  EXPECT_FALSE(SysLog::IsEnabled(kLogModule, 2));
  SetLogLevelEnabled(2, true);
  SetLogLevelEnabled(5, false);
  EXPECT_TRUE(SysLog::IsEnabled(kLogModule, 2));
  EXPECT_FALSE(SysLog::IsEnabled(kLogModule, 5));
  // Levels outside 0..31 are never on and switching them changes nothing.
  SetLogLevelEnabled(32, true);
  SetLogLevelEnabled(-1, true);
  EXPECT_FALSE(SysLog::IsEnabled(kLogModule, 32));
  EXPECT_FALSE(SysLog::IsEnabled(kLogModule, -1));
  // A shift count wrapped at 32 would turn level 32 into level 0, so a switch that reached the
  // wrong level would show here.
  EXPECT_FALSE(SysLog::IsEnabled(kLogModule, 0));
  // Level 2 is still on at this point, so the check that follows sees a real change. It also
  // leaves the switches off for the tests after this one.
  DisableAllLogLevels();
  EXPECT_FALSE(SysLog::IsEnabled(kLogModule, 2));
}

TEST(SysLog, EnabledLinesGoToTheSinkWithTheirLocation) {
  // The capture is asked for level 2 only, which is why the second line below, written at level 5,
  // must not arrive.
  LogCapture capture({2});
  // The location macro records the line it stands on, and the expected number is this line plus
  // one. The first WriteLog call must therefore stay directly below, with nothing put between the
  // two.
  const int line = __LINE__ + 1;
  SysLog::WriteLog(kLogModule, 2, TAMREL_LOG_LOCATION("Tamrel::Caller"), L"sample %d of [%s]", 7, L"cam");
  SysLog::WriteLog(kLogModule, 5, TAMREL_LOG_LOCATION("Tamrel::Caller"), L"not on");
  const auto lines = capture.Lines();
  // An assertion that ends the test, because lines[0] is read right after it and would not exist
  // if nothing had arrived.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].module, "Tamrel");
  EXPECT_EQ(lines[0].level, 2);
  EXPECT_EQ(lines[0].function, "Tamrel::Caller");
  // The location keeps the file name and at most two directories above it, so the result is the
  // same whether the build passes a longer path or this one. Moving or renaming the file changes
  // the expected text.
  EXPECT_EQ(lines[0].file, "tests/unit/platform_services_test.cpp");
  EXPECT_EQ(lines[0].line, line);
  EXPECT_EQ(lines[0].message, L"sample 7 of [cam]");
}

TEST(SysLog, WithoutASinkLinesGoToStandardError) {
  // With no sink set, lines take the default route to standard error.
  SetLogSink(nullptr, nullptr);
  SetLogLevelEnabled(5, true);
  ::testing::internal::CaptureStderr();
  // The location is written out by hand so that the expected text does not depend on where this
  // call stands in the file.
  SysLog::WriteLog(kLogModule, 5, LogLocation{"Tamrel::Notice", "a/b/c.cpp", 12}, L"resume %I64d \u00e9", int64_t(-3));
  SysLog::WriteLog(kLogModule, 2, LogLocation{"Tamrel::Notice", "a/b/c.cpp", 13}, L"off");
  const std::string text = ::testing::internal::GetCapturedStderr();
  DisableAllLogLevels();
  EXPECT_EQ(text, "[Tamrel:5] Tamrel::Notice (a/b/c.cpp:12): resume -3 \xc3\xa9\n");
}

TEST(SysLog, ConcurrentWritersNeverInterleave) {
  LogCapture capture({2});
  // Four threads with 200 lines each make 800 lines in the capture.
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      // Thread number and round together make each message unique, such as 3:199. The thread
      // number is captured by value because the loop outside goes on changing its variable while
      // the writers run.
      for (int i = 0; i < kLines; ++i)
        SysLog::WriteLog(kLogModule, 2, TAMREL_LOG_LOCATION("w"), L"%d:%d", t, i);
    });
  // The threads must be joined before the lines are counted, and before the capture they write to
  // goes out of scope.
  for (std::thread& w : writers) w.join();
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
  // The set merges equal messages, so a size equal to the 800 lines means that none was delivered
  // twice in place of another.
  std::set<std::wstring> distinct;
  for (const auto& l : lines) distinct.insert(l.message);
  EXPECT_EQ(distinct.size(), lines.size());
}

// --------------------------------------------------------- file locations

TEST(SourceLocation, FileIsTheTailBehindTheThirdSeparatorFromTheEnd) {
  // Both kinds of slash count as separators, also when mixed in one path. In \b\c\d.cpp the third
  // from the end is the very first character, so the tail starts at index 1; with fewer than three
  // the path comes back whole.
  struct Case {
    const char* path;
    const char* tail;
  } cases[] = {
      {"C:\\src\\Platform\\MediaClient\\Impl\\SearchMediaClientImpl.cpp", "MediaClient\\Impl\\SearchMediaClientImpl.cpp"},
      {"/work/src/Platform/MediaClient/Impl/New/AvStreamMgr.cpp", "Impl/New/AvStreamMgr.cpp"},
      {"/mixed\\a/b\\c.cpp", "a/b\\c.cpp"},
      {"a\\b\\c\\d.cpp", "b\\c\\d.cpp"},
      {"\\b\\c\\d.cpp", "b\\c\\d.cpp"},
      {"b/c/d.cpp", "b/c/d.cpp"},  // two separators: the whole path
      {"d.cpp", "d.cpp"},
      {"", ""},
  };
  // Compares the text; a plain equality check on two char pointers would compare addresses.
  for (const Case& c : cases) EXPECT_STREQ(SourceFileTail(c.path), c.tail) << c.path;
}

TEST(StringUtil, StrrnthchrCountsFromTheEnd) {
  // The separators stand at offsets 1, 3 and 5, so counting from the end gives 5, then 3, then 1.
  const char* path = "a/b\\c/d";
  EXPECT_EQ(strrnthchr(path, '\\', 1), path + 5);
  EXPECT_EQ(strrnthchr(path, '/', 2), path + 3);  // either separator counts for both
  EXPECT_EQ(strrnthchr(path, '\\', 3), path + 1);
  // There are only three separators, so asking for a fourth finds nothing. A count of 0 and a null
  // string give null in the same way.
  EXPECT_EQ(strrnthchr(path, '\\', 4), nullptr);
  EXPECT_EQ(strrnthchr(path, '\\', 0), nullptr);
  EXPECT_EQ(strrnthchr(nullptr, '\\', 1), nullptr);
  const char* word = "abcabc";
  EXPECT_EQ(strrnthchr(word, 'b', 1), word + 4);  // other characters match only themselves
  EXPECT_EQ(strrnthchr(word, 'b', 2), word + 1);
  EXPECT_EQ(strrnthchr(word, 'x', 1), nullptr);
}

TEST(StringUtil, ToSimpleStringIsTheDecimalText) {
  EXPECT_EQ(ToSimpleString(0), L"0");
  EXPECT_EQ(ToSimpleString(40), L"40");
  EXPECT_EQ(ToSimpleString(-1), L"-1");
  EXPECT_EQ(ToSimpleString(INT64_MAX), L"9223372036854775807");
  // The smallest value has no positive counterpart in 64 bits, so a conversion that first negated
  // its argument would overflow here.
  EXPECT_EQ(ToSimpleString(INT64_MIN), L"-9223372036854775808");
}

// The wide string of these code units, whatever the width of wchar_t.
std::wstring Units(std::initializer_list<uint32_t> units) {
  std::wstring text;
  // The cast keeps only the low 16 bits where wchar_t has two bytes, so rows meant for every
  // platform use units up to 0xFFFF and write higher characters as pairs.
  for (uint32_t u : units) text += static_cast<wchar_t>(u);
  return text;
}

struct Utf8Case {
  const char* name;
  // String objects and not pointers, so that the row with an embedded zero keeps the text behind
  // it.
  std::wstring wide;
  std::string utf8;
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class WideToUtf8Table : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(WideToUtf8Table, EncodesEachCharacterOnce) { EXPECT_EQ(WideToUtf8(GetParam().wide), GetParam().utf8); }

// A pair is joined before encoding: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
// which takes the four bytes F0 9F 98 80. A half without its partner becomes U+FFFD, the bytes EF
// BF BD, and the units after it are still read normally. Some expected strings are split before a
// letter because a hex escape would otherwise take that letter as another digit.
const Utf8Case kUtf8Cases[] = {
    {"empty", L"", ""},
    {"ascii", L"ab/c", "ab/c"},
    {"embedded_nul", Units({'a', 0, 'b'}), std::string("a\0b", 3)},
    {"two_bytes", Units({0xE9}), "\xC3\xA9"},
    {"three_bytes", Units({0x20AC}), "\xE2\x82\xAC"},
    {"last_below_the_surrogates", Units({0xD7FF}), "\xED\x9F\xBF"},
    {"first_above_the_surrogates", Units({0xE000}), "\xEE\x80\x80"},
    {"bmp_last", Units({0xFFFF}), "\xEF\xBF\xBF"},
    // A character above U+FFFF written as a surrogate pair, as UTF-16 has it.
    {"pair", Units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
    {"pair_first", Units({0xD800, 0xDC00}), "\xF0\x90\x80\x80"},
    {"pair_last", Units({0xDBFF, 0xDFFF}), "\xF4\x8F\xBF\xBF"},
    {"pair_between_text", Units({'x', 0xD834, 0xDD1E, 'y'}), "x\xF0\x9D\x84\x9Ey"},
    // The compiler's own encoding of the character: two units on Windows,
    // one on Linux; the same bytes either way.
    {"literal_above_bmp", L"\U0001F600\u00E9", "\xF0\x9F\x98\x80\xC3\xA9"},
    {"lone_high_at_end", Units({'a', 0xD83D}), "a\xEF\xBF\xBD"},
    {"lone_high_before_text", Units({0xD83D, 'a'}), "\xEF\xBF\xBD" "a"},
    {"lone_low", Units({0xDE00}), "\xEF\xBF\xBD"},
    {"pair_reversed", Units({0xDE00, 0xD83D}), "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"high_then_pair", Units({0xD83D, 0xD83D, 0xDE00}), "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
};

INSTANTIATE_TEST_SUITE_P(StringUtil, WideToUtf8Table, ::testing::ValuesIn(kUtf8Cases),
                         [](const ::testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

TEST(StringUtil, WideToUtf8OutsideUnicode) {
  // With two-byte wide characters the cast in Units would cut 0x110000 down to 0, so the cases
  // below have a meaning only where wchar_t is wider.
  if constexpr (sizeof(wchar_t) == 2) {
    GTEST_SKIP() << "a 16-bit wide character cannot hold a value above U+10FFFF";
  } else {
    EXPECT_EQ(WideToUtf8(Units({0x10FFFF})), "\xF4\x8F\xBF\xBF");
    // One past the last code point: the value is replaced by U+FFFD, and the letter behind it must
    // survive.
    EXPECT_EQ(WideToUtf8(Units({0x110000, 'a'})), "\xEF\xBF\xBD" "a");
    // Where wchar_t is a signed 32-bit type this unit is -1, which a check against the upper limit
    // alone would let through as a small value.
    EXPECT_EQ(WideToUtf8(Units({0xFFFFFFFF})), "\xEF\xBF\xBD");
  }
}

// ---------------------------------------------------------------- clock

TEST(Clock, RealClockIsMonotonicAndNeverZero) {
  int64_t previous = GetCurTime();
  EXPECT_NE(previous, 0);
  for (int i = 0; i < 10000; ++i) {
    const int64_t now = GetCurTime();
    EXPECT_NE(now, 0);
    // Equal readings are allowed because two calls may fall within one tick. The assertion stops
    // at the first step backwards instead of reporting up to 10000 failures.
    ASSERT_GE(now, previous);
    previous = now;
  }
}

TEST(Clock, FakeClockReplacesTheSourceWhileItLives) {
  const int64_t realBefore = GetCurTime();
  {
    // The fake time may be negative. Advance is relative, so -50 + 70 gives 20, while Set replaces
    // the value outright. The inner block ends the fake's life before the real clock is read
    // again.
    FakeClock fake(-50);
    EXPECT_EQ(GetCurTime(), -50);
    fake.Advance(70);
    EXPECT_EQ(GetCurTime(), 20);
    fake.Set(123456789012);
    EXPECT_EQ(GetCurTime(), 123456789012);
  }
  const int64_t realAfter = GetCurTime();
  // The real clock must have carried on from its earlier reading, and the last value set on the
  // fake must no longer be seen.
  EXPECT_GE(realAfter, realBefore);
  EXPECT_NE(realAfter, 123456789012);
}

// ------------------------------------------------------------ media ids

TEST(MediaId, IdsAreUniqueNonZeroAndGivenBackAsZero) {
  constexpr int kThreads = 4, kIds = 1000;
  std::mutex mutex;
  std::set<uint64_t> seen;
  std::vector<std::thread> takers;
  for (int t = 0; t < kThreads; ++t)
    takers.emplace_back([&] {
      // Each thread gathers its ids privately and takes the mutex only to hand them over. Locking
      // around each call would serialize the threads and hide a race in CreateMediaId.
      std::vector<uint64_t> mine;
      for (int i = 0; i < kIds; ++i) mine.push_back(CreateMediaId());
      std::lock_guard<std::mutex> hold(mutex);
      seen.insert(mine.begin(), mine.end());
    });
  for (std::thread& t : takers) t.join();
  // An id handed out twice, within one thread or across two, would be merged by the set and leave
  // fewer than 4000. Reading the set without the mutex is fine here because all takers have been
  // joined.
  EXPECT_EQ(seen.size(), size_t(kThreads * kIds));
  EXPECT_EQ(seen.count(0), 0u);

  uint64_t id = CreateMediaId();
  EXPECT_EQ(seen.count(id), 0u);
  // The call writes through to the caller's variable, so the old id cannot be used again by
  // accident from there.
  DestroyMediaId(id);
  EXPECT_EQ(id, 0u);
}

// ------------------------------------------------------------ watermark

TEST(Watermarker, ChecksumIsCrc32) {
  // The digits 1 to 9 are the customary check input for CRC-32. The length of 9 leaves out the
  // terminating zero.
  const char* check = "123456789";
  EXPECT_EQ(Watermarker::Checksum(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
  EXPECT_EQ(Watermarker::Checksum(nullptr, 0), 0u);
  // A checksum that started from zero would not notice a leading zero byte; this case shows that
  // the byte counts.
  const uint8_t zero = 0;
  EXPECT_EQ(Watermarker::Checksum(&zero, 1), 0xD202EF8Du);
}

// Lowest byte first, whatever the machine's own order: 0x12345678 becomes 78 56 34 12.
std::vector<uint8_t> LittleEndian(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

struct WatermarkCase {
  const char* name;
  // The sample is built only when the test runs, because the allocator belongs to the fixture. The
  // caller has to release the result through that same allocator.
  std::function<Stream*(LedgerAllocator&)> make;
  // The value IsDamaged must return: 1 for a check value that is wrong or incomplete, 0 for one
  // that matches and also where there is nothing to check.
  int damaged;
};

const std::vector<uint8_t> kPayload = {1, 2, 3, 4, 5, 6, 7, 8, 9};

// A sample without a watermark record counts as undamaged, but one whose record is too short to
// hold the check value counts as damaged. In the last row the check value is wrong on purpose, yet
// the result is 0: with a header length of 108 the record is not looked at.
const WatermarkCase kWatermarkCases[] = {
    {"intact", [](LedgerAllocator& l) { return StreamBuilder().Payload(kPayload).Watermark().Build(l); }, 0},
    {"intact_after_other_records",
     [](LedgerAllocator& l) { return StreamBuilder().Payload(kPayload).Extension(7, {1, 2}).EndValue(9).Watermark().Build(l); },
     0},
    {"intact_empty_payload", [](LedgerAllocator& l) { return StreamBuilder().Watermark().Build(l); }, 0},
    {"wrong_check_value", [](LedgerAllocator& l) { return StreamBuilder().Payload(kPayload).Watermark(true).Build(l); }, 1},
    {"payload_altered_after_marking",
     [](LedgerAllocator& l) {
       Stream* s = StreamBuilder().Payload(kPayload).Watermark().Build(l);
       // Changes the byte 5 into 4 after the check value was stored. A single flipped bit is
       // enough, since CRC-32 detects every one-bit error.
       s->Payload()[4] ^= 0x01;
       return s;
     },
     1},
    {"header_rewritten_after_marking",
     [](LedgerAllocator& l) {
       Stream* s = StreamBuilder().Payload(kPayload).Watermark().Time(5).Build(l);
       // The check value covers the payload and not the header, so a new time and tag must leave
       // the sample undamaged.
       s->time = 99;
       s->tag = 3;
       return s;
     },
     0},
    {"fewer_than_four_data_bytes",
     [](LedgerAllocator& l) { return StreamBuilder().Payload(kPayload).Extension(kExtensionWatermark, {0x26, 0x39, 0xF4}).Build(l); },
     1},
    {"record_runs_past_the_block",
     [](LedgerAllocator& l) {
       // The record claims 10 bytes but the block ends after two data bytes.
       std::vector<uint8_t> block = {1, 0, 0, 0, 0, 0, kExtensionWatermark, 0, 10, 0, 0, 0, 0x12, 0x34};
       return StreamBuilder().Payload(kPayload).RawExtensionBlock(block).Build(l);
     },
     1},
    {"check_value_cut_by_extension_length",
     [](LedgerAllocator& l) {
       const uint32_t crc = Watermarker::Checksum(kPayload.data(), kPayload.size());
       // Six bytes precede the record. Its type and length fields take six more and the check
       // value four, which makes up the 10 bytes the record claims.
       std::vector<uint8_t> block = {1, 0, 0, 0, 0, 0, kExtensionWatermark, 0, 10, 0, 0, 0};
       for (uint8_t b : LittleEndian(crc)) block.push_back(b);
       // The block really holds 16 bytes and the correct check value, but its declared length of
       // 14 leaves only two of the four check bytes inside. Bytes beyond the declared length must
       // not be used, even though they would match.
       return StreamBuilder().Payload(kPayload).RawExtensionBlock(block).ExtensionLength(14).Build(l);
     },
     1},
    {"no_watermark_record", [](LedgerAllocator& l) { return StreamBuilder().Payload(kPayload).EndValue(4).Build(l); }, 0},
    {"no_extension_block", [](LedgerAllocator& l) { return StreamBuilder().Payload(kPayload).Build(l); }, 0},
    {"header_length_108_not_read",
     [](LedgerAllocator& l) { return StreamBuilder().HeaderLength(108).Payload(kPayload).Watermark(true).Build(l); },
     0},
};

void PrintTo(const WatermarkCase& c, std::ostream* os) { *os << c.name; }

class WatermarkTable : public ::testing::TestWithParam<WatermarkCase> {
 protected:
  // GoogleTest builds a new fixture for each row, so no allocation carries over from one sample to
  // the next, and the ledger outlives the sample made from it.
  LedgerAllocator ledger;
};

TEST_P(WatermarkTable, TellsAlteredSamples) {
  Stream* s = GetParam().make(ledger);
  Watermarker marker;
  EXPECT_EQ(marker.IsDamaged(s), GetParam().damaged);
  // IsDamaged only inspects the sample, so the test still owns it. The check above does not end
  // the test when it fails, so the release is reached either way.
  ledger.Release(s);
}

INSTANTIATE_TEST_SUITE_P(Samples, WatermarkTable, ::testing::ValuesIn(kWatermarkCases),
                         [](const ::testing::TestParamInfo<WatermarkCase>& info) { return info.param.name; });

TEST(Watermarker, NullSampleIsNotDamaged) {
  // A null pointer takes the same answer as a sample with nothing to check.
  Watermarker marker;
  EXPECT_EQ(marker.IsDamaged(nullptr), 0);
}

}  // namespace
}  // namespace Tamrel
