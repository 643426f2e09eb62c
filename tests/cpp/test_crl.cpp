// Revocation lists: reading, next-update check, revoked serials, and the per-chain list of files.
#include <gtest/gtest.h>

#include <ctime>

#include "cCertChain.hpp"
#include "cCrl.hpp"
#include "cMessages.hpp"
#include "chain_support.hpp"

using namespace chaintest;

namespace {

// Builds the text the log writes for a named integer, " = 0x%08X(%d)" after the name; the cast to
// unsigned makes negatives show in two's complement, so num("n", 3) gives "n = 0x00000003(3)" and
// num("n", -1) gives "n = 0xFFFFFFFF(-1)".
std::string num(const char* name, int32_t n) {
    char buf[64];
    snprintf(buf, sizeof buf, " = 0x%08X(%d)", static_cast<unsigned>(n), n);
    return std::string(name) + buf;
}

// Runs with the local zone at UTC+8, where the CRL's next-update text and the local clock agree.
class Utc8Zone {
public:
    // POSIX TZ offsets are written west-positive, so "CST-8" is eight hours east of UTC; tzset
    // makes the C library reread TZ before any local-time conversion in the test.
    Utc8Zone() {
        const char* tz = getenv("TZ");
        had_ = tz != nullptr;
        if (had_) saved_ = tz;
        setenv("TZ", "CST-8", 1);
        tzset();
    }
    // Puts back the earlier TZ, or removes it when there was none, and calls tzset again so later
    // tests see the original zone.
    ~Utc8Zone() {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Tells an unset TZ from one set to empty text, so the destructor can unset it rather than set
    // it to "".
    bool had_ = false;
    std::string saved_;
};

// One revoked entry to put in a generated CRL; the serial is a signed long so negative serials can
// be made, and the time is seconds since the epoch.
struct RevokedSpec {
    long serial;
    time_t revokedAt;
};

// A signed DER CRL made in-process: next update at `next` seconds from now (none when hasNext is
// false), the given revoked entries in order.
std::string makeCrl(bool hasNext, long next, const std::vector<RevokedSpec>& entries) {
    // A fresh P-256 key signs each CRL; the key is freed with the function, so the CRL's signature
    // matches no certificate the tests hold.
    ossl_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"));
    ossl_ptr<X509_CRL> crl(X509_CRL_new());
    // Version value 1 is X.509 CRL v2.
    X509_CRL_set_version(crl.get(), 1);
    NamePtr name(X509_NAME_new());
    X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Test CRL"), -1, -1, 0);
    X509_CRL_set_issuer_name(crl.get(), name.get());
    // Last and next update share this one "now", so an offset of -120 gives a next update two
    // minutes before the CRL was made.
    const time_t now = time(nullptr);
    ASN1_TIME* last = ASN1_TIME_set(nullptr, now);
    X509_CRL_set1_lastUpdate(crl.get(), last);
    ASN1_TIME_free(last);
    if (hasNext) {
        ASN1_TIME* t = ASN1_TIME_set(nullptr, now + next);
        X509_CRL_set1_nextUpdate(crl.get(), t);
        ASN1_TIME_free(t);
    }
    // Entries are added in the order given, duplicates included; add0 hands each X509_REVOKED to
    // the CRL, while the serial and date setters take copies, which is why the temporaries are
    // freed here.
    for (const RevokedSpec& e : entries) {
        X509_REVOKED* r = X509_REVOKED_new();
        ASN1_INTEGER* serial = ASN1_INTEGER_new();
        ASN1_INTEGER_set(serial, e.serial);
        X509_REVOKED_set_serialNumber(r, serial);
        ASN1_INTEGER_free(serial);
        ASN1_TIME* at = ASN1_TIME_set(nullptr, e.revokedAt);
        X509_REVOKED_set_revocationDate(r, at);
        ASN1_TIME_free(at);
        X509_CRL_add0_revoked(crl.get(), r);
    }
    X509_CRL_sign(crl.get(), key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    // With a null output pointer i2d allocates the buffer; a failed encoding returns a
    // non-positive length and the result is then an empty string.
    const int n = i2d_X509_CRL(crl.get(), &der);
    std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
    OPENSSL_free(der);
    return out;
}

// Wraps DER bytes in an entry whose directory and file are never opened, so parseCrl can be driven
// on in-memory bytes without loadCrl.
std::unique_ptr<cCrlFileEntry> parsed(const std::string& der) {
    auto e = std::make_unique<cCrlFileEntry>("crlFile0", "/nowhere", "x.crl");
    e->rawBytes.assign(der.data(), static_cast<int32_t>(der.size()));
    return e;
}

}  // namespace

// isExpiredAt compares the first 14 characters (YYYYMMDDhhmmss) of both texts: equal is still
// valid, a later now is expired, an empty next update counts as expired, and digits past the 14th
// are ignored.
TEST(CrlExpiry, ComparesTheFirst14Characters) {
    struct Case {
        const char* now;
        const char* next;
        bool expired;
    } cases[] = {
        {"20261210120000", "20261210120000", false},  // equal second: still valid
        {"20261210120000", "20261210120001", false},
        {"20261210120001", "20261210120000", true},
        {"20261210120000", "", true},                    // no next update
        {"20261210120000999", "20261210120000", false},  // beyond 14 characters ignored
    };
    for (const Case& c : cases)
        EXPECT_EQ(cCrlFileEntry::isExpiredAt(c.now, c.next), c.expired) << c.now << " " << c.next;
}

// Serial texts are upper-case hex in the map's sorted order, "0" for a zero serial; the serial
// list of expired.crl is not checked.
TEST(CrlFile, FixturesParseWithTheirSerialsAndExpiry) {
    struct Case {
        const char* file;
        bool parses;
        bool expired;
        std::vector<std::string> serials;
        const char* line;
    } cases[] = {
        {"valid.crl", true, false, {"0", "1234ABCD", "A1"}, msg::CRL_VALID},
        {"empty.crl", true, false, {}, msg::CRL_VALID},
        {"expired.crl", true, true, {}, msg::CRL_EXPIRED},
        {"valid.pem", false, false, {}, msg::CRL_PARSE_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        LogCapture log;
        cCrlFileEntry e("crlFile0", crlDir(), c.file);
        // loadCrl reports only whether a file name was set, so valid.pem, which fails to parse,
        // still returns true and the failure shows in crl and the log.
        EXPECT_TRUE(e.loadCrl());  // true whenever a name is set
        EXPECT_EQ(e.crl != nullptr, c.parses);
        EXPECT_EQ(e.expired, c.expired);
        if (std::string(c.file) != "expired.crl") {
            std::vector<std::string> keys;
            for (const auto& kv : e.revoked) keys.push_back(kv.first);
            EXPECT_EQ(keys, c.serials);
        }
        EXPECT_TRUE(log.has(c.line));
        EXPECT_TRUE(log.has(std::string(msg::CRL_FILE_NAME) + " = " + crlDir() + "/" + c.file));
        EXPECT_TRUE(log.has(msg::CRL_FILE_LENGTH));
    }
}

// Each load writes the count line twice, once for the CRL's stack of revoked entries and once for
// the map built from it; for valid.crl both are 3, so the same line appears twice.
TEST(CrlFile, CountLinesTellListAndMapSizes) {
    LogCapture log;
    cCrlFileEntry e("crlFile0", crlDir(), "valid.crl");
    ASSERT_TRUE(e.loadCrl());
    EXPECT_EQ(log.count(num(msg::CRL_REVOKED_COUNT, 3)), 2);
    LogCapture::reset(0);
    cCrlFileEntry empty("crlFile1", crlDir(), "empty.crl");
    ASSERT_TRUE(empty.loadCrl());
    // A CRL without revoked entries has no list at all: the stack count is -1, the map holds 0.
    EXPECT_TRUE(log.has(num(msg::CRL_REVOKED_COUNT, -1)));
    EXPECT_TRUE(log.has(num(msg::CRL_REVOKED_COUNT, 0)));
}

// An unrelated error is queued first to check that the parse reports and removes only its own
// errors.
TEST(CrlFile, PemParseFailureCarriesOpenSslText) {
    LogCapture log;
    cCrlFileEntry e("crlFile0", crlDir(), "valid.pem");
    // An error someone else left on the queue is not the parse's: the line carries the parse's own
    // error, and the queue is left as it was, holding that one error alone.
    ERR_put_error(ERR_LIB_USER, 0, 1, __FILE__, __LINE__);
    // When only that earlier error is both first and last on the queue after the load, the parse's
    // errors were taken off and nothing else was disturbed.
    const unsigned long queued = ERR_peek_error();
    const std::string older = osslErrorText(queued);
    EXPECT_TRUE(e.loadCrl());
    EXPECT_FALSE(e.crl);
    // The full error string of the parse's error ("error:<code>:<library>:...").
    EXPECT_TRUE(log.has(std::string(msg::CRL_PARSE_FAILED) + " = error:")) << log.text();
    EXPECT_FALSE(log.has(older)) << log.text();
    EXPECT_EQ(ERR_peek_error(), queued);
    EXPECT_EQ(ERR_peek_last_error(), queued);
    // Empties the queue so that the second load starts with no earlier error.
    ERR_clear_error();
    // With nothing queued before, the line carries the parse's first error and the queue ends empty.
    LogCapture::reset(0);
    EXPECT_TRUE(e.loadCrl());
    EXPECT_TRUE(log.has(std::string(msg::CRL_PARSE_FAILED) + " = error:")) << log.text();
    EXPECT_EQ(ERR_peek_error(), 0ul);
}

// A name that cannot be read still returns true, but no length line is written and parsing never
// begins.
TEST(CrlFile, MissingOrUnnamedFiles) {
    {
        LogCapture log;
        cCrlFileEntry e("crlFile0", crlDir(), "absent.crl");
        EXPECT_TRUE(e.loadCrl());
        EXPECT_FALSE(log.has(msg::CRL_FILE_LENGTH));
        EXPECT_FALSE(log.has("begin cCrlFileEntry::parseCrl()"));
    }
    {
        LogCapture log;
        cCrlFileEntry e("crlFile0", crlDir(), "");
        EXPECT_FALSE(e.loadCrl());
        EXPECT_TRUE(log.has(msg::CRL_FILENAME_UNSET));
    }
    {
        LogCapture log;
        cCrlFileEntry e("crlFile0", crlDir(), "valid.crl");
        // Dropping the raw bytes makes parseCrl see nothing loaded and return false.
        e.rawBytes.release();
        EXPECT_FALSE(e.parseCrl());
        EXPECT_TRUE(log.has(msg::CRL_NOT_LOADED));
    }
}

// The path is dir + "/" + name unless the name starts with "/"; a drive-letter name is not
// absolute here and a trailing slash on the directory is doubled.
TEST(CrlFile, PathJoinsWithSlashUnlessAbsolute) {
    struct Case {
        const char* dir;
        const char* name;
        const char* path;
    } cases[] = {
        {"/d/crl", "a.crl", "/d/crl/a.crl"},
        {"/d/crl/", "a.crl", "/d/crl//a.crl"},  // exactly dir "/" name
        {"/d/crl", "/abs/a.crl", "/abs/a.crl"},
        {"/d/crl", "C:\\x\\a.crl", "/d/crl/C:\\x\\a.crl"},
        {"rel", "sub/a.crl", "rel/sub/a.crl"},
    };
    for (const Case& c : cases) EXPECT_EQ(cCrlFileEntry("t", c.dir, c.name).path(), c.path);
    // an absolute name is read unchanged
    cCrlFileEntry e("crlFile0", "/nowhere", crlDir() + "/valid.crl");
    EXPECT_TRUE(e.loadCrl());
    EXPECT_TRUE(e.crl);
    // the DEBUG line shows the path as it is made, a trailing "/" of the directory kept
    LogCapture log;
    cCrlFileEntry trailing("crlFile0", crlDir() + "/", "valid.crl");
    EXPECT_TRUE(trailing.loadCrl());
    EXPECT_TRUE(trailing.crl);
    EXPECT_TRUE(log.has(std::string(msg::CRL_FILE_NAME) + " = " + crlDir() + "//valid.crl"));
}

// expired is set by hand because a valid next update would make a successful parse clear it; it
// staying true proves the failed parse left the crl, the map and the flag as they were.
TEST(CrlFile, FailedParseKeepsThePreviousState) {
    auto e = parsed(makeCrl(true, 3600 * 24, {{0xA1, 1700000000}}));
    ASSERT_TRUE(e->parseCrl());
    X509_CRL* before = e->crl.get();
    ASSERT_EQ(e->revoked.size(), 1u);
    e->expired = true;  // marks the state; a failed parse must not touch it
    e->rawBytes.assign("garbage", 7);
    EXPECT_FALSE(e->parseCrl());
    EXPECT_EQ(e->crl.get(), before);
    EXPECT_EQ(e->revoked.count("A1"), 1u);
    EXPECT_TRUE(e->expired);
}

// A negative serial's text is "-05" and sorts before "0"; the second 0xA1 entry, dated 1600000000,
// does not replace the first, dated 1700000000.
TEST(CrlFile, SerialTextsAndDuplicates) {
    auto e = parsed(
        makeCrl(true, 3600, {{0xA1, 1700000000}, {0, 1700000000}, {-5, 1700000000}, {0xA1, 1600000000}}));
    ASSERT_TRUE(e->parseCrl());
    std::vector<std::string> keys;
    for (const auto& kv : e->revoked) keys.push_back(kv.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"-05", "0", "A1"}));
    // the first entry of a serial stays
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_REVOKED_get0_revocationDate(e->revoked["A1"]), 1700000000), 0);
}

// With the zone at UTC+8, next updates two minutes ahead and two minutes behind fall on either
// side of the expiry test; a CRL without a next update is expired and logs the next-update line
// with an empty value.
TEST(CrlFile, NextUpdateAroundNowAtUtc8) {
    Utc8Zone zone;
    struct Case {
        bool hasNext;
        long offset;
        bool expired;
    } cases[] = {{true, 120, false}, {true, -120, true}, {false, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        LogCapture log;
        auto e = parsed(makeCrl(c.hasNext, c.offset, {}));
        ASSERT_TRUE(e->parseCrl());
        EXPECT_EQ(e->expired, c.expired);
        EXPECT_TRUE(log.has(c.expired ? msg::CRL_EXPIRED : msg::CRL_VALID));
        if (!c.hasNext) {
            EXPECT_TRUE(log.has(std::string(msg::CRL_NEXT_UPDATE) + " = \n"));
        }
    }
}

// The directory is checked before the file name; a file that cannot be read is still filed under
// its title; a repeated title is refused and the first entry, here valid.crl, is kept.
TEST(CrlList, AddCrlFileChecksAndFiles) {
    {
        LogCapture log;
        cCrlList list("SKI", "");
        EXPECT_FALSE(list.addCrlFile("crlFile0", ""));  // the directory is tested first
        EXPECT_TRUE(log.has(msg::CRL_PATH_MISSING));
        EXPECT_FALSE(log.has(msg::CRL_FILENAME_MISSING));
        EXPECT_TRUE(log.has(std::string("title = crlFile0")));
    }
    {
        LogCapture log;
        cCrlList list("SKI", crlDir());
        EXPECT_FALSE(list.addCrlFile("crlFile0", ""));
        EXPECT_TRUE(log.has(msg::CRL_FILENAME_MISSING));
        EXPECT_TRUE(list.files.empty());
    }
    {
        LogCapture log;
        cCrlList list("SKI", crlDir());
        EXPECT_TRUE(list.addCrlFile("crlFile0", "valid.crl"));
        EXPECT_TRUE(list.addCrlFile("crlFile1", "absent.crl"));  // filed though it cannot be read
        EXPECT_FALSE(list.addCrlFile("crlFile0", "expired.crl"));
        EXPECT_TRUE(log.has(std::string(msg::CRL_DUPLICATE) + " = crlFile0"));
        ASSERT_EQ(list.files.size(), 2u);
        EXPECT_EQ(list.files["crlFile0"]->fileName, "valid.crl");
        EXPECT_FALSE(list.files["crlFile0"]->expired);
    }
    {
        // PARAM lines pass at INFO, not at WARN
        LogCapture log(cLog::kWarn);
        cCrlList list("SKI", crlDir());
        list.addCrlFile("crlFile0", "valid.crl");
        EXPECT_FALSE(log.has("PARAM title"));
    }
}

// props_ is kept as a member because the entry is built with a raw pointer to it and a later test
// passes that same pointer to loadCrlList again.
class CrlOfChain : public ::testing::Test {
protected:
    // A loaded chain entry of the good fixture chain, with the given properties.
    std::unique_ptr<cCertChainEntry> entryWith(const std::string& text) {
        props_ = props(text);
        ossl_ptr<BIO> bio(BIO_new_file((p7bDir() + "/chain.p7b").c_str(), "r"));
        ossl_ptr<PKCS7> p7(d2i_PKCS7_bio(bio.get(), nullptr));
        return std::make_unique<cCertChainEntry>("P7B0", ski("I2"), p7.get(), props_.get());
    }
    std::unique_ptr<cProperty> props_;
};

TEST_F(CrlOfChain, NoCrlKeysGiveAnEmptyListAndTrue) {
    LogCapture log;
    auto e = entryWith("P7B0.SKI = x\n");
    EXPECT_TRUE(e->loaded);
    ASSERT_TRUE(e->crlList);
    EXPECT_TRUE(e->crlList->files.empty());
    EXPECT_TRUE(log.has(num(msg::CRL_FILE_COUNT, 0)));
    EXPECT_TRUE(log.has("end cCertChainEntry::loadCrlList()"));
}

// The list is filed from P7B0's crlFile0, crlFile3 and crlFile4 only; crlFile5 and P7B1's key are
// not filed, valid.pem is filed though its crl is null, and CRL.path becomes the list's directory.
TEST_F(CrlOfChain, EveryFileSlotIsReadGapsIncluded) {
    LogCapture log;
    auto e = entryWith("CRL.path = " + crlDir() +
                       "\nP7B0.crlFile3 = valid.crl\nP7B0.crlFile4 = expired.crl\n"
                       "P7B0.crlFile0 = valid.pem\nP7B0.crlFile5 = empty.crl\nP7B1.crlFile1 = empty.crl\n");
    EXPECT_TRUE(e->loaded);
    std::vector<std::string> titles;
    for (const auto& kv : e->crlList->files) titles.push_back(kv.first);
    EXPECT_EQ(titles, (std::vector<std::string>{"crlFile0", "crlFile3", "crlFile4"}));
    EXPECT_TRUE(e->crlList->files["crlFile4"]->expired);
    EXPECT_FALSE(e->crlList->files["crlFile0"]->crl);
    EXPECT_TRUE(log.has(num(msg::CRL_FILE_COUNT, 3)));
    EXPECT_EQ(e->crlList->directory, crlDir());
    EXPECT_EQ(e->crlList->chainSki, ski("I2"));
}

// A crlFile key with no CRL.path logs the missing path and leaves the list empty, yet the chain
// entry still loads.
TEST_F(CrlOfChain, CrlFileWithoutDirectoryStillLoadsTheChain) {
    LogCapture log;
    auto e = entryWith("P7B0.crlFile0 = valid.crl\n");
    EXPECT_TRUE(e->loaded);
    EXPECT_TRUE(log.has(msg::CRL_PATH_MISSING));
    EXPECT_TRUE(e->crlList->files.empty());
    EXPECT_TRUE(log.has(num(msg::CRL_FILE_COUNT, 0)));
}

// A null property set fails with the PARAM line; with the list reset, loadCrlList fails even with
// valid properties.
TEST_F(CrlOfChain, NoPropertiesOrNoListGiveFalse) {
    auto e = entryWith("");
    LogCapture log;
    EXPECT_FALSE(e->loadCrlList(nullptr));
    EXPECT_TRUE(log.has(msg::PARAM_PROPERTY_NULL));
    e->crlList.reset();
    EXPECT_FALSE(e->loadCrlList(props_.get()));
}
