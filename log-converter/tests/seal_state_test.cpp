// The seal's saved texts read back: the seal state, the verification key
// and the seal line, each exactly as written, anything else refused; and
// the MAC's inputs, each of which changes it.
#include "seal/seal_mac.h"
#include "seal/seal_state.h"

#include <gtest/gtest.h>

#include <string>

namespace vrex::testing {
namespace {

const std::string kStream = "0123456789abcdef0123456789abcdef";

// Fills every byte of the key with one value, so keyOf(7) formats with the "key 07" text that the
// replacements below rely on.
SealKey keyOf(unsigned char fill) {
    SealKey key;
    key.fill(fill);
    return key;
}

TEST(SealStateTest, SavedTextsReadBackExactlyAndNothingElse) {
    // Seq 41, epoch 2 and 40 records, matching what parseSealLine reads back below; the MAC is
    // default-constructed.
    const std::string seal = sealLine(sealLinePrefix(41, kStream, 2, 40), SealMac{});
    SealState state;
    state.stream = kStream;
    state.epoch = 3;
    state.key = keyOf(7);
    state.sealedSeq = 41;
    state.start.device = 2049;
    state.start.inode = 77;
    state.start.offset = 9000;
    // The state's epoch, sealed number and previous seal are cross-checked, since changing only
    // one side (epoch 3 to 2, sealed 41 to 40, or the seal's epoch 2 to 1) must be refused.
    state.previousSeal = seal;
    const std::string text = formatSealState(state);
    ASSERT_EQ(parseSealState(text), state);
    // A state with only the stream set, and no previous seal, must also round-trip.
    SealState first;
    first.stream = kStream;
    ASSERT_EQ(parseSealState(formatSealState(first)), first);

    // Substitutes only the first occurrence of from; each pattern must appear in text, because a
    // missing one makes find return npos and replace throw std::out_of_range.
    const auto replaced = [&text](const std::string &from, const std::string &to) {
        std::string t = text;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    for (const std::string &bad : {
             // Each variant breaks one rule: zero or padded numbers, uppercase or non-hex digits,
             // a missing or negative start field, a bad previous seal, truncation, an extra
             // trailing newline, a seq beyond 64 bits, empty text or a lost first character.
             replaced("epoch 3", "epoch 0"), replaced("epoch 3", "epoch 03"), replaced("epoch 3", "epoch 2"),
             replaced("sealed 41", "sealed 40"), replaced("key 07", "key 7"), replaced("key 07", "key 0G"),
             replaced("stream 01", "stream 0A"), replaced("start 2049 77 9000", "start 2049 77"),
             replaced("start 2049", "start -2049"), replaced("\"epoch\":2", "\"epoch\":1"),
             replaced("previous {", "previous x{"), text.substr(0, text.size() - 1), text + "\n",
             replaced("sealed 41", "sealed 99999999999999999999"), std::string(), text.substr(1)}) {
        EXPECT_FALSE(parseSealState(bad)) << bad;
    }
    // The first epoch has no previous seal; a later one must.
    EXPECT_FALSE(parseSealState(replaced("previous " + seal, "previous -")));

    const VerificationKey key{kStream, keyOf(9)};
    const std::string keyText = formatVerificationKey(key);
    ASSERT_TRUE(parseVerificationKey(keyText));
    EXPECT_EQ(parseVerificationKey(keyText)->key, key.key);
    EXPECT_FALSE(parseVerificationKey(keyText + "x"));
    // Assumes the key text ends in a digit and a newline; swapping that digit for "A" checks that
    // uppercase hex is refused.
    EXPECT_FALSE(parseVerificationKey(keyText.substr(0, keyText.size() - 2) + "A\n"));

    const std::optional<SealRecord> read = parseSealLine(seal);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->seq, 41u);
    EXPECT_EQ(read->epoch, 2u);
    EXPECT_EQ(read->records, 40u);
    // prefixLength is the offset where the MAC text begins.
    EXPECT_EQ(seal.substr(read->prefixLength, 2), "00");
    for (const std::string &bad :
         {seal + " ", seal.substr(0, seal.size() - 1), "{\"record\":\"seal\",\"seq\":18446744073709551616" + seal.substr(25),
          "{\"record\":\"seal\",\"seq\":041" + seal.substr(25), "{\"record\":\"seal\", \"seq\":41" + seal.substr(25)})
        EXPECT_FALSE(parseSealLine(bad)) << bad;
    // 2^64-1 is the largest seq accepted.
    EXPECT_TRUE(parseSealLine("{\"record\":\"seal\",\"seq\":18446744073709551615" + seal.substr(25)));
}

// Every input of the MAC counts: the key, the previous seal, each line and
// the newline after it, the seal's own text; and the next key is another.
TEST(SealStateTest, EveryInputChangesTheMac) {
    // Epoch 2 and 2 records, matching the two lines each builder adds.
    const std::string prefix = sealLinePrefix(3, kStream, 2, 2);
    const auto mac = [&](const SealKey &key, const std::string &previous, const std::string &a, const std::string &b,
                         const std::string &own) {
        SealMacBuilder builder(key, previous);
        builder.addLine(a);
        builder.addLine(b);
        // finish must agree with an earlier peek, so peeking leaves the builder's running state
        // untouched.
        const SealMac peeked = builder.peek(own);
        EXPECT_EQ(builder.finish(own), peeked);
        return peeked;
    };
    const SealMac base = mac(keyOf(1), "{seal}", "one", "two", prefix);
    EXPECT_NE(mac(keyOf(2), "{seal}", "one", "two", prefix), base);
    EXPECT_NE(mac(keyOf(1), "", "one", "two", prefix), base);
    EXPECT_NE(mac(keyOf(1), "{seal}", "one", "twp", prefix), base);
    EXPECT_NE(mac(keyOf(1), "{seal}", "two", "one", prefix), base);
    // The same bytes split at another line boundary must give another MAC.
    EXPECT_NE(mac(keyOf(1), "{seal}", "one\ntwo", "", prefix), base);
    // Only the epoch in the seal's own text changes, from 2 to 3.
    EXPECT_NE(mac(keyOf(1), "{seal}", "one", "two", sealLinePrefix(3, kStream, 3, 2)), base);
    EXPECT_EQ(mac(keyOf(1), "{seal}", "one", "two", prefix), base);
    // Each step of nextSealKey must yield a key different from the one it was given.
    EXPECT_NE(nextSealKey(keyOf(1)), keyOf(1));
    EXPECT_NE(nextSealKey(nextSealKey(keyOf(1))), nextSealKey(keyOf(1)));
}

}  // namespace
}  // namespace vrex::testing
