/*
 * Tests checkRelease, which judges a signed release list against a public key, the last kept
 * serial and the current time. It also covers the list-parse watcher hook, the UTC time text
 * format and the serial file kept in a game folder. makeKeys creates fresh Ed25519 pairs through
 * OpenSSL, and list and stamp build list texts that carry a serial and an expiry, so each case can
 * vary one thing.
 */
#include "core/release/release_check.h"
#include "core/release/signature.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace tarvo2 {
namespace {

// Both keys as PEM text, the form signBytes and checkRelease take them in.
struct KeyPair {
    std::string privatePem;
    std::string publicPem;
};

KeyPair makeKeys()
{
    KeyPair keys;
    // Each call makes a new Ed25519 key, so the stranger pair below is unrelated to key.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    BIO* priv = BIO_new(BIO_s_mem());
    BIO* pub = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_PUBKEY(pub, key);
    char* data = nullptr;
    // BIO_get_mem_data points data at the memory BIO's own buffer, so the bytes are copied into
    // the strings before the BIOs are freed.
    long length = BIO_get_mem_data(priv, &data);
    keys.privatePem.assign(data, size_t(length));
    length = BIO_get_mem_data(pub, &data);
    keys.publicPem.assign(data, size_t(length));
    BIO_free(priv);
    BIO_free(pub);
    EVP_PKEY_free(key);
    return keys;
}

constexpr double kNow = 1717000000; // 2024-05-29T16:26:40Z
constexpr double kDay = 24 * 60 * 60;

std::string list(const std::string& stamp)
{
    // The trailing line feed is part of the signed bytes; adding another one breaks the signature
    // below.
    return "{\"version\":\"7\",\"run\":\"bin/game\"" + stamp
        + ",\"files\":[{\"path\":\"bin/game\",\"url\":\"/pack/"
          "00000000000000000000000000000000.bin\",\"size\":1,"
          "\"sha256\":\"00\"}]}\n";
}

std::string stamp(int64_t serial, double expires)
{
    // expires is written by formatUtcTime, the single spelling parseUtcTime accepts.
    return ",\"serial\":" + std::to_string(serial) + ",\"expires\":\"" + formatUtcTime(expires) + "\"";
}

TEST(ReleaseCheck, TakesOnlyASignedCurrentNotOlderRelease)
{
    const KeyPair key = makeKeys();
    const KeyPair stranger = makeKeys();
    // The accepted base is a list with serial 5 that expires 14 days after kNow, signed with key.
    const std::string body = list(stamp(5, kNow + 14 * kDay));
    const std::string signature = signBytes(body, key.privatePem).value();

    struct Case {
        const char* name;
        std::string body;
        std::string signature;
        std::string publicKey;
        std::optional<int64_t> kept;
        double now;
        ReleaseVerdict verdict;
    };
    auto signedList = [&](const std::string& text) {
        return std::pair { text, signBytes(text, key.privatePem).value() };
    };
    // Every variant is signed with the right key, so only its content can refuse it. withinSlack
    // expired kDay - 60 seconds before kNow and is still taken.
    const auto expired = signedList(list(stamp(5, kNow - 3 * kDay)));
    const auto withinSlack = signedList(list(stamp(5, kNow - kDay + 60)));
    const auto noSerial = signedList(list(",\"expires\":\"" + formatUtcTime(kNow + kDay) + "\""));
    const auto noExpiry = signedList(list(",\"serial\":5"));
    const auto badTime = signedList(list(",\"serial\":5,\"expires\":\"2024-05-29 16:26:40\""));
    const auto negative = signedList(list(stamp(-1, kNow + kDay)));
    const auto broken = signedList("{\"files\":[]}");
    std::string changed = body;
    // The character after the opening quote of "7" becomes 8, one byte off from what was signed.
    changed[changed.find("\"7\"") + 1] = '8';

    // The cases show the order of checks: signature first, then the kept serial, then expiry with
    // a one-day slack, so older-and-expired reports Older. A kept serial of 5 or lower passes.
    // Missing, negative or misspelled stamps, or a list that does not parse, give Broken.
    const std::vector<Case> cases = {
        { "signed, current, first one", body, signature, key.publicPem, std::nullopt, kNow,
            ReleaseVerdict::Accepted },
        { "the same serial again", body, signature, key.publicPem, 5, kNow, ReleaseVerdict::Accepted },
        { "a higher serial", body, signature, key.publicPem, 4, kNow, ReleaseVerdict::Accepted },
        { "a changed byte", changed, signature, key.publicPem, std::nullopt, kNow,
            ReleaseVerdict::BadSignature },
        { "a line feed added", body + "\n", signature, key.publicPem, std::nullopt, kNow,
            ReleaseVerdict::BadSignature },
        { "another key", body, signature, stranger.publicPem, std::nullopt, kNow,
            ReleaseVerdict::BadSignature },
        { "no signature", body, "", key.publicPem, std::nullopt, kNow, ReleaseVerdict::BadSignature },
        { "a cut signature", body, signature.substr(0, 63), key.publicPem, std::nullopt, kNow,
            ReleaseVerdict::BadSignature },
        { "a private key given as the key", body, signature, key.privatePem, std::nullopt, kNow,
            ReleaseVerdict::BadSignature },
        { "an older serial", body, signature, key.publicPem, 6, kNow, ReleaseVerdict::Older },
        { "expired three days ago", expired.first, expired.second, key.publicPem, std::nullopt, kNow,
            ReleaseVerdict::Expired },
        // A clock a day ahead still takes a list that has just expired.
        { "expired within the slack", withinSlack.first, withinSlack.second, key.publicPem, std::nullopt,
            kNow, ReleaseVerdict::Accepted },
        { "older and expired", expired.first, expired.second, key.publicPem, 9, kNow, ReleaseVerdict::Older },
        { "signed without serial", noSerial.first, noSerial.second, key.publicPem, std::nullopt, kNow,
            ReleaseVerdict::Broken },
        { "signed without expiry", noExpiry.first, noExpiry.second, key.publicPem, std::nullopt, kNow,
            ReleaseVerdict::Broken },
        { "an expiry in another spelling", badTime.first, badTime.second, key.publicPem, std::nullopt, kNow,
            ReleaseVerdict::Broken },
        { "a negative serial", negative.first, negative.second, key.publicPem, std::nullopt, kNow,
            ReleaseVerdict::Broken },
        { "signed but no list", broken.first, broken.second, key.publicPem, std::nullopt, kNow,
            ReleaseVerdict::Broken },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReleaseCheck check = checkRelease(c.body, c.signature, c.publicKey, c.kept, c.now);
        EXPECT_EQ(check.verdict, c.verdict);
        EXPECT_EQ(check.manifest != nullptr, c.verdict == ReleaseVerdict::Accepted);
    }
}

// Reading the serial of the list kept before parses it unseen by a watcher, which waits for the
// list that is taken (a watcher sees the first list parsed while it watches).
TEST(ReleaseCheck, TheKeptListsSerialIsReadUnwatched)
{
    // Records only the file count passed to began for each list it is shown.
    struct Watcher final : ListParseWatcher {
        std::vector<size_t> seen; // the count of files of each list seen
        void began(std::shared_ptr<const Manifest>, size_t count) override { seen.push_back(count); }
        void parsed(size_t) override { }
        void ended(bool) override { }
        void dropped() override { }
    } watcher;
    const KeyPair key = makeKeys();
    const std::string kept = list(stamp(5, kNow + kDay));
    // The watcher is armed while watch lives. The signedSerial call comes first and must go
    // unseen, and the parse of the two-entry list is the one reported.
    const WatchNextListParse watch(watcher);
    EXPECT_EQ(signedSerial(kept, signBytes(kept, key.privatePem).value(), key.publicPem), 5);
    EXPECT_TRUE(watcher.seen.empty());
    const std::string taken
        = "{\"run\":\"a\",\"files\":[{\"path\":\"a\",\"url\":\"/a\",\"size\":1,\"sha256\":\"00\"},"
          "{\"path\":\"b\",\"url\":\"/b\",\"size\":1,\"sha256\":\"00\"}]}";
    ASSERT_TRUE(parseManifest(taken));
    EXPECT_EQ(watcher.seen, std::vector<size_t> { 2 });
}

TEST(ReleaseCheck, UtcTimesAreReadInOneSpellingOnly)
{
    // Only text shaped like 2024-05-29T16:26:40Z with a real calendar date is read. A missing Z, a
    // space, an offset, an impossible day, month or hour, a time before 1970, a full-width digit
    // or empty text all give no value.
    EXPECT_EQ(formatUtcTime(kNow), "2024-05-29T16:26:40Z");
    EXPECT_EQ(parseUtcTime("2024-05-29T16:26:40Z"), kNow);
    // 2024 is a leap year, so February 29 reads, while 2023-02-29 below is refused.
    EXPECT_EQ(parseUtcTime("2024-02-29T00:00:00Z"), 1709164800.0);
    for (const char* text : { "2024-05-29T16:26:40", "2024-05-29 16:26:40Z", "2024-05-29T16:26:40+00:00",
             "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z", "2024-13-01T00:00:00Z", "2024-05-29T24:00:00Z",
             "1969-12-31T23:59:59Z", "２024-05-29T16:26:40Z", "" })
        EXPECT_FALSE(parseUtcTime(text)) << text;
}

TEST(ReleaseCheck, TheKeptSerialLivesInTheGameFolder)
{
    test::TempDir dir;
    // A folder without the serial file yields no value rather than an error or zero.
    EXPECT_FALSE(loadKeptSerial(dir.path()));
    saveKeptSerial(dir.path(), 42);
    EXPECT_EQ(test::readFile(dir.file(kKeptSerialFileName)), "{\"serial\":42}");
    EXPECT_EQ(loadKeptSerial(dir.path()), 42);
    // An empty text, a string, a negative or fractional number or an array in the file all read as
    // no serial kept.
    for (const char* damaged : { "", "{\"serial\":\"42\"}", "{\"serial\":-1}", "{\"serial\":4.5}", "[42]" }) {
        test::writeFile(dir.file(kKeptSerialFileName), damaged);
        EXPECT_FALSE(loadKeptSerial(dir.path())) << damaged;
    }
}

} // namespace
} // namespace tarvo2
