// The properties file: line syntax, trimming, duplicates, loading once, typed getters.
#include <gtest/gtest.h>

#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cProperty.hpp"
#include "mirvo_test_support.hpp"

using mirvotest::LogCapture;
using Map = std::map<std::string, std::string>;

// what names the instance, text is fed to parse, and expected is the whole map parse must leave.
struct ParseCase {
    const char* what;
    std::string text;
    Map expected;
};

class PropertyParse : public ::testing::TestWithParam<ParseCase> {};

// The stale key must be gone afterwards, so parse replaces the map rather than adding to it; the
// return value is true exactly when at least one key was read.
TEST_P(PropertyParse, ReadsLines) {
    LogCapture capture;
    cProperty p;
    p.properties["stale"] = "x";
    const bool ok = p.parse(GetParam().text.c_str());
    EXPECT_EQ(p.properties, GetParam().expected);
    EXPECT_EQ(ok, !GetParam().expected.empty());
}

INSTANTIATE_TEST_SUITE_P(
    All, PropertyParse,
    ::testing::Values(
        ParseCase{"basic",
                  "LOG.path = logs\nLOG.file = vexa.log\n",
                  {{"LOG.path", "logs"}, {"LOG.file", "vexa.log"}}},
        ParseCase{"outer blanks trimmed inner kept",
                  "   PFX.path \t=  C:\\x y\\  \t\n",
                  {{"PFX.path", "C:\\x y\\"}}},
        ParseCase{"non ascii last byte stays", "k = \xA4\xA4\xA4\xE5\n", {{"k", "\xA4\xA4\xA4\xE5"}}},
        ParseCase{"non ascii first byte of key stays", "\xE9k=v", {{"\xE9k", "v"}}},
        ParseCase{"further equals in value", "key=a=b\n", {{"key", "a=b"}}},
        ParseCase{"no equals skipped", "just text\nk=v\n", {{"k", "v"}}},
        ParseCase{"empty key", "=v\n", {{"", "v"}}}, ParseCase{"empty value", "k=\n", {{"k", ""}}},
        ParseCase{"comments", "#a=1\n;b=2\nc=3\n", {{"c", "3"}}},
        ParseCase{"blank then hash is a key", "  #a = 1\n", {{"#a", "1"}}},
        ParseCase{"crlf", "a = 1\r\nb = 2\r\n", {{"a", "1"}, {"b", "2"}}},
        ParseCase{"last line without end", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
        ParseCase{"duplicate last wins", "a = 1\na = 2\n", {{"a", "2"}}},
        ParseCase{"case matters",
                  "log.level = DEBUG\nLOG.level = INFO\n",
                  {{"log.level", "DEBUG"}, {"LOG.level", "INFO"}}},
        ParseCase{"control chars trimmed", "\x01k\x7f = \x1fv\x7f\n", {{"k", "v"}}},
        ParseCase{"only comments and blanks", "# one\n\n; two\n   \n", {}}, ParseCase{"empty text", "", {}}),
    [](const auto& test) {
        // Test names may hold only letters, digits and underscores, so every other character
        // becomes '_': "outer blanks trimmed inner kept" gives "outer_blanks_trimmed_inner_kept".
        std::string n = test.param.what;
        for (char& c : n)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

TEST(Property, NullTextParsesNothing) {
    LogCapture capture;
    cProperty p;
    EXPECT_FALSE(p.parse(nullptr));
    EXPECT_TRUE(capture.has("end cProperty::parse() return = false\n"));
}

// Each of the two lines logs an Insert, the second also one WARN Erase of the older value, and the
// map ends with one key holding "2".
TEST(Property, DuplicateKeyWritesOneWarnLine) {
    LogCapture capture;
    cProperty p;
    ASSERT_TRUE(p.parse("a = 1\na = 2\n"));
    EXPECT_EQ(capture.count("Erase duplicate MAP Name = a\n"), 1);
    EXPECT_EQ(capture.count(" WARN Erase"), 1);
    EXPECT_EQ(capture.count("Insert MAP Name = a\n"), 2);
    EXPECT_TRUE(capture.has("Insert MAP Value = 2\n"));
    EXPECT_TRUE(capture.has("properties.size() = 0x00000001(1)\n"));
    EXPECT_TRUE(capture.has("end cProperty::parse() return = true\n"));
}

// The path line is over 5000 bytes, which checks that lines are not cut at a fixed buffer size.
TEST(Property, LinesOfAnyLengthAreReadWhole) {
    // A deep folder path far beyond one line buffer loads whole, and the lines around it too.
    std::string deep;
    while (deep.size() < 5000) deep += "/very-deep-folder-name";
    const std::string text = "before = 1\nP7B.path = " + deep + "\nafter = 2\n";
    LogCapture capture(cLog::kOff);
    cProperty p;
    ASSERT_TRUE(p.parse(text.c_str()));
    EXPECT_EQ(p.getProperty("P7B.path"), deep);
    EXPECT_EQ(p.getProperty("before"), "1");
    EXPECT_EQ(p.getProperty("after"), "2");
    EXPECT_EQ(p.properties.size(), 3u);
}

// The length 19 keeps the embedded zero byte ("a = 1\n" 6, "b = 2" 5, "\0" 1, "\n" 1, "c = 3\n"
// 6), so the text after it, c = 3, must not be read.
TEST(Property, LoadReadsTheFileOnceAndStopsAtAZeroByte) {
    mirvotest::TempDir dir;
    mirvotest::writeFile(dir / "a.properties", std::string("a = 1\nb = 2\0\nc = 3\n", 19));
    mirvotest::writeFile(dir / "b.properties", "z = 9\n");
    LogCapture capture;
    cProperty p;
    ASSERT_TRUE(p.loadFromFile((dir / "a.properties").c_str()));
    EXPECT_EQ(p.properties, (Map{{"a", "1"}, {"b", "2"}}));
    // After one successful load, later calls return true without reading: b.properties adds no z,
    // and a null name also returns true.
    EXPECT_EQ(p.loaded, 1);
    EXPECT_TRUE(capture.has("propertyFile = " + (dir / "a.properties") + "\n"));
    EXPECT_TRUE(capture.has("end cProperty::loadFromFile() return = true\n"));
    EXPECT_TRUE(p.loadFromFile((dir / "b.properties").c_str()));
    EXPECT_EQ(p.getProperty("z"), "");
    EXPECT_TRUE(p.loadFromFile(nullptr));
}

// An empty name and a missing file each log their own ERROR line; a file with only comments, and
// an empty file, fail only through the end line; in every case loaded stays 0.
TEST(Property, LoadFailures) {
    mirvotest::TempDir dir;
    mirvotest::writeFile(dir / "comments", "# only\n\n");
    mirvotest::writeFile(dir / "empty", "");
    struct Case {
        std::string name;
        const char* errorLine;
    } cases[] = {{"", "propertyFile ERROR! = \n"},
                 {dir / "missing", "loadFromFile() = "},
                 {dir / "comments", nullptr},
                 {dir / "empty", nullptr}};
    for (const Case& c : cases) {
        LogCapture capture;
        cProperty p;
        EXPECT_FALSE(p.loadFromFile(c.name.c_str())) << c.name;
        EXPECT_EQ(p.loaded, 0);
        if (c.errorLine) {
            EXPECT_TRUE(capture.has(c.errorLine)) << capture.text();
        }
        EXPECT_TRUE(capture.has("end cProperty::loadFromFile() return = false\n"));
    }
}

// A failed load leaves loaded at 0, so the same object reads the file once it exists.
TEST(Property, FailedLoadTriesAgainLater) {
    mirvotest::TempDir dir;
    LogCapture capture(cLog::kOff);
    cProperty p;
    EXPECT_FALSE(p.loadFromFile((dir / "p").c_str()));
    mirvotest::writeFile(dir / "p", "k = v\n");
    EXPECT_TRUE(p.loadFromFile((dir / "p").c_str()));
    EXPECT_EQ(p.getProperty("k"), "v");
}

// Each case alone makes the file unusable: another owner, group or other write permission, or a
// second hard link; the properties stay empty and the log gives the reason and the path.
TEST(Property, OnlyTheUsersOwnFileThatNoOneElseMayChangeIsRead) {
    // The tests run as root; uid 65534 (nobody) is the other user.
    mirvotest::TempDir dir;
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        const char* why;
    } cases[] = {{"theirs", 0644, 65534, "it belongs to another user"},
                 {"group_writes", 0664, 0, "group or others may write it"},
                 {"others_write", 0646, 0, "group or others may write it"},
                 {"linked", 0600, 0, "it has more than one name (hard links)"}};
    for (const Case& c : cases) {
        const std::string path = dir / c.name;
        mirvotest::writeFile(path, "PKCS7.digest = SHA1\n");
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
        if (std::string(c.name) == "linked") {
            ASSERT_EQ(link(path.c_str(), (dir / "second").c_str()), 0);
        }
        LogCapture capture;
        cProperty p;
        EXPECT_FALSE(p.loadFromFile(path.c_str())) << c.name;
        EXPECT_TRUE(p.properties.empty()) << c.name;
        EXPECT_TRUE(capture.has(std::string("Property file not used: ") + c.why + " = " + path + "\n"))
            << capture.text();
    }
}

// The descriptor is at the end of the file after the write, so getting SHA256 back shows the read
// starts from offset zero, and that it reads the unlinked file rather than the one the name now
// leads to.
TEST(Property, ReadThroughTheDescriptorFromItsStartWhateverTheNameLeadsToNow) {
    mirvotest::TempDir dir;
    const std::string path = dir / "p7Sign.properties";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    const std::string text = "PKCS7.digest = SHA256\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The name now leads to another file; the one written has no name left.
    ASSERT_EQ(unlink(path.c_str()), 0);
    mirvotest::writeFile(path, "PKCS7.digest = SHA1\n");
    LogCapture capture(cLog::kOff);
    cProperty p;
    EXPECT_TRUE(p.loadFromDescriptor(fd, "p7Sign.properties"));
    EXPECT_EQ(p.getProperty("PKCS7.digest"), "SHA256");
    close(fd);
}

// The result is held in ok so the working directory is restored before any EXPECT runs.
TEST(Property, RelativeNameIsTakenFromTheWorkingDirectory) {
    mirvotest::TempDir dir;
    mirvotest::writeFile(dir / "p7Sign.properties", "LOG.level = DEBUG\n");
    char old[1024];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    LogCapture capture(cLog::kOff);
    cProperty p;
    const bool ok = p.loadFromFile("p7Sign.properties");
    ASSERT_EQ(chdir(old), 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(p.getProperty("LOG.level"), "DEBUG");
}

// Only keys that exist are logged, an empty value included: LOG.level and empty give the two
// lines, while the wrong case, an empty key and null give "" with no line.
TEST(Property, GetPropertyLogsFoundKeysOnly) {
    LogCapture capture;
    cProperty p;
    ASSERT_TRUE(p.parse("LOG.level = DEBUG\nempty =\n"));
    LogCapture after;
    EXPECT_EQ(p.getProperty("LOG.level"), "DEBUG");
    EXPECT_EQ(p.getProperty("log.level"), "");
    EXPECT_EQ(p.getProperty(""), "");
    EXPECT_EQ(p.getProperty(nullptr), "");
    EXPECT_EQ(p.getProperty("empty"), "");
    EXPECT_EQ(after.count("cProperty::getProperty() : "), 2);
    EXPECT_TRUE(after.has("cProperty::getProperty() : LOG.level = DEBUG\n"));
}

struct IntCase {
    const char* value;  // null: key absent
    int32_t expected;
};

class PropertyInt : public ::testing::TestWithParam<IntCase> {};

// Only a leading decimal integer with an optional sign counts: "12abc" gives 12 and "0x10" gives
// 0; no digits or a value outside int32 gives -1, the same as a missing key or a stored "-1".
TEST_P(PropertyInt, LeadingDecimalInteger) {
    cProperty p;
    if (GetParam().value) p.properties["n"] = GetParam().value;
    LogCapture capture;
    EXPECT_EQ(p.getPropertyInt("n"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(All, PropertyInt,
                         ::testing::Values(IntCase{nullptr, -1}, IntCase{"1", 1}, IntCase{"-5", -5},
                                           IntCase{"+7", 7}, IntCase{"12abc", 12}, IntCase{"0x10", 0},
                                           IntCase{"2147483647", 2147483647},
                                           IntCase{"-2147483648", INT32_MIN},
                                           // refused conversions give -1 with an ERROR line
                                           IntCase{"", -1}, IntCase{"abc", -1}, IntCase{"-", -1},
                                           IntCase{"2147483648", -1}, IntCase{"99999999999999999999", -1},
                                           IntCase{"-2147483649", -1}));

// A found value is logged with num's format; a refused one logs an ERROR line naming the key.
TEST(Property, IntLinesForFoundAndRefusedValues) {
    cProperty p;
    p.properties["PKCS7.addCert"] = "2";
    p.properties["bad"] = "x";
    LogCapture capture;
    EXPECT_EQ(p.getPropertyInt("PKCS7.addCert"), 2);
    EXPECT_TRUE(capture.has("cProperty::getPropertyInt() : PKCS7.addCert = 0x00000002(2)\n"));
    EXPECT_EQ(p.getPropertyInt("bad"), -1);
    EXPECT_TRUE(capture.has("ERROR cProperty::getPropertyInt() : bad"));
}

struct BoolCase {
    const char* value;
    bool expected;
};

class PropertyBool : public ::testing::TestWithParam<BoolCase> {};

// Only "true" in any letter case is true; the logged line shows the resulting boolean rather than
// the stored text, and a missing key logs nothing at all.
TEST_P(PropertyBool, TrueIgnoringCaseOnly) {
    cProperty p;
    if (GetParam().value) p.properties["f"] = GetParam().value;
    LogCapture capture;
    EXPECT_EQ(p.getPropertyBool("f"), GetParam().expected);
    if (GetParam().value)
        EXPECT_TRUE(capture.has(std::string("cProperty::getProperty() : f = ") +
                                (GetParam().expected ? "true" : "false")));
    else
        EXPECT_EQ(capture.text(), "");
}

INSTANTIATE_TEST_SUITE_P(All, PropertyBool,
                         ::testing::Values(BoolCase{"true", true}, BoolCase{"TRUE", true},
                                           BoolCase{"True", true}, BoolCase{"1", false},
                                           BoolCase{"yes", false}, BoolCase{"true.", false},
                                           BoolCase{"", false}, BoolCase{nullptr, false},
                                           BoolCase{"tru", false}));
