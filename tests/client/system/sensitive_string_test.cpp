// Sensitive strings: block sizes, the round trip, no plain text at rest, wiped
// sources and wiped storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/dataProtection.h"
#include "sensitiveString.h"

namespace {

// Lets the test see the protected bytes.
class Inspectable : public cli::SensitiveString {
public:
    using cli::SensitiveString::SensitiveString;
    // Gives the base's own buffer by reference, so it shows the bytes as they are at the moment,
    // protected or plain. A test that compares them with a later state has to copy them first, as
    // the round trip does with `atRest`.
    const Buffer& buffer() const { return buffer_; }
    // Puts the string into the failed state by hand, with no call having failed.
    void markFailed() { failed_ = true; }
    bool failed() const { return failed_; }
};

// An empty needle would be found in any buffer, so callers pass at least one character.
bool contains(const Inspectable::Buffer& buffer, const std::string& needle) {
    return std::search(buffer.begin(), buffer.end(), needle.begin(), needle.end()) != buffer.end();
}

// Two digits make one byte: "6e2e" gives 0x6e, 0x2e. A single digit left over at the end is
// dropped.
std::vector<std::uint8_t> fromHex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The expected size is the length plus one, rounded up to a multiple of 16: 15 + 1 fills one block
// exactly, 16 + 1 = 17 needs two (32), and 100 + 1 = 101 needs seven (112).
TEST(SensitiveString, BufferIsTheSecretPlusItsZeroRoundedToBlocks) {
    const std::pair<std::size_t, std::size_t> sizes[] = {{0, 16},  {1, 16},  {15, 16}, {16, 32},
                                                         {17, 32}, {31, 32}, {32, 48}, {100, 112}};
    for (const auto& size : sizes) {
        std::string secret(size.first, 'p');
        Inspectable protectedSecret(secret);
        EXPECT_EQ(protectedSecret.buffer().size(), size.second) << size.first;
    }
}

TEST(SensitiveString, RoundTripKeepsNoPlainTextAtRest) {
    const std::string plain = "correct horse battery staple";
    // A copy, because the constructor wipes the string it is given and `plain` is still needed for
    // the comparisons.
    std::string source = plain;
    Inspectable secret(source);

    // The source keeps its length but holds only zero bytes.
    EXPECT_EQ(source.size(), plain.size());
    EXPECT_EQ(source, std::string(plain.size(), '\0'));

    // The first round looks at the bytes the constructor left, the later ones at those left by
    // protect().
    for (int round = 0; round < 3; ++round) {
        const std::vector<std::uint8_t> atRest(secret.buffer().begin(), secret.buffer().end());
        EXPECT_FALSE(contains(secret.buffer(), plain.substr(0, 6)));
        // The 28 characters take a buffer of 32 bytes, so the comparison stays inside `atRest`.
        EXPECT_NE(std::memcmp(atRest.data(), plain.data(), plain.size()), 0);

        ASSERT_TRUE(secret.unprotect());
        EXPECT_STREQ(secret.c_str(), plain.c_str());
        secret.protect();
        // Protection is repeatable: the same bytes at rest each time.
        EXPECT_EQ(std::vector<std::uint8_t>(secret.buffer().begin(), secret.buffer().end()), atRest);
    }
}

TEST(SensitiveString, EmptyAndDefaultSecretsAreOneZeroBlock) {
    std::string empty;
    for (Inspectable* secret : {new Inspectable(empty), new Inspectable()}) {
        EXPECT_EQ(secret->buffer().size(), 16u);
        secret->unprotect();
        EXPECT_STREQ(secret->c_str(), "");
        // c_str() stops at the first zero, so the rest of the block has to be looked at byte by
        // byte.
        EXPECT_TRUE(
            std::all_of(secret->buffer().begin(), secret->buffer().end(), [](std::uint8_t b) { return b == 0; }));
        delete secret;
    }
}

TEST(SensitiveString, AssignTakesAndWipesTheSource) {
    Inspectable secret;
    char typed[] = "passcode 123456";
    secret.assign(typed, typed + std::strlen("passcode 123456"));
    // The array is 16 bytes, 15 characters and the terminator. The range given to assign() leaves
    // out the terminator, which is zero already, so the whole array can be checked.
    EXPECT_TRUE(std::all_of(typed, typed + sizeof typed, [](char c) { return c == 0; }));
    EXPECT_EQ(secret.buffer().size(), 16u);
    secret.unprotect();
    EXPECT_STREQ(secret.c_str(), "passcode 123456");
    secret.protect();
}

TEST(SensitiveString, MoveTakesTheBufferAndLeavesNone) {
    std::string source = "moved secret";
    Inspectable first(source);
    Inspectable second(std::move(first));
    // A moved-from string has no block at all, unlike a default one with its 16 zero bytes, yet
    // c_str() must still give an empty string.
    EXPECT_TRUE(first.buffer().empty());
    EXPECT_STREQ(first.c_str(), "");
    second.unprotect();
    EXPECT_STREQ(second.c_str(), "moved secret");
    second.protect();

    std::string other = "another";
    cli::SensitiveString third(other);
    // The target already holds a secret here, so the move has to replace it.
    third = std::move(second);
    third.unprotect();
    EXPECT_STREQ(third.c_str(), "moved secret");
    third.protect();
}

// Every block of secret storage is zero when it is given back.
std::vector<std::vector<std::uint8_t>>* released = nullptr;

// Copies the bytes during the call, while the storage is still there to read; the test looks at
// the copies later.
void recordRelease(const void* data, std::size_t size) {
    if (released == nullptr) return;
    const std::uint8_t* bytes = static_cast<const std::uint8_t*>(data);
    released->emplace_back(bytes, bytes + size);
}

// The first secret needs 20 + 1 bytes, so 32, and the longer one 59 + 1, so 64. One block comes
// back when the buffer grows and one when the inner scope destroys the string, which must happen
// while the hook is still set: two in all.
TEST(SensitiveString, StorageIsWipedBeforeItIsFreed) {
    std::vector<std::vector<std::uint8_t>> blocks;
    released = &blocks;
    cli::detail::sensitiveStorageReleased = &recordRelease;
    {
        std::string source = "left open at the end";
        Inspectable secret(source);
        secret.unprotect();  // the worst case: destroyed while in plain text
        // Growing the buffer gives back the old storage too.
        char longer[] = "a much longer secret that needs a bigger buffer than before";
        secret.assign(longer, longer + std::strlen(longer));
        secret.unprotect();
    }
    // The hook and the pointer are globals and `blocks` is local, so both are reset before the
    // test returns.
    cli::detail::sensitiveStorageReleased = nullptr;
    released = nullptr;
    ASSERT_EQ(blocks.size(), 2u);
    for (const auto& block : blocks) {
        EXPECT_FALSE(block.empty());
        EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; }));
    }
}

TEST(SensitiveString, AFailedStringIsUnusableForGood) {
    std::string source = "doomed";
    Inspectable secret(source);
    secret.markFailed();
    try {
        secret.unprotect();
        // Reached only if nothing was thrown; it records the failure and the test goes on.
        ADD_FAILURE() << "unprotected a failed string";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Cannot operate on failed string. Data is already destroyed");
    }
    char again[] = "new secret";
    try {
        secret.assign(again, again + std::strlen(again));
        ADD_FAILURE() << "assigned to a failed string";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed to protect data");
    }
    // Neither the old nor the new secret is left in the buffer.
    EXPECT_TRUE(std::all_of(secret.buffer().begin(), secret.buffer().end(), [](std::uint8_t b) { return b == 0; }));
    // The source is wiped even though assign() throws, so a caller's plain text does not outlive
    // the failure.
    EXPECT_TRUE(std::all_of(again, again + sizeof again, [](char c) { return c == 0; }));
}

TEST(MemoryProtection, RefusesPartialBlocks) {
    std::uint8_t bytes[32] = {};
    EXPECT_FALSE(cli::platform::protectMemory(bytes, 15));
    EXPECT_FALSE(cli::platform::unprotectMemory(bytes, 17));
    EXPECT_TRUE(cli::platform::protectMemory(bytes, 32));
    EXPECT_TRUE(cli::platform::unprotectMemory(bytes, 32));
    // Zeros come back only if the two refused calls left the bytes alone as well.
    EXPECT_TRUE(std::all_of(bytes, bytes + 32, [](std::uint8_t b) { return b == 0; }));
}

// Both buffers start with the same zeros, so what differs afterwards comes from the protection and
// not from the contents.
TEST(MemoryProtection, TwoBuffersGetDifferentKeyStreams) {
    std::uint8_t a[16] = {}, b[16] = {};
    ASSERT_TRUE(cli::platform::protectMemory(a, 16));
    ASSERT_TRUE(cli::platform::protectMemory(b, 16));
    EXPECT_NE(std::memcmp(a, b, 16), 0);
}

// RFC 8439, section 2.4.2 (the same bytes as `openssl enc -chacha20` gives).
TEST(MemoryProtection, ChaCha20MatchesTheRfcVector) {
    std::uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
    const std::uint8_t nonce[12] = {0, 0, 0, 0, 0, 0, 0, 0x4a, 0, 0, 0, 0};
    // The text is 114 bytes, one full 64-byte ChaCha20 block and 50 bytes of a second, so both the
    // step to the next block and a partial block are covered.
    const std::string plain =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.";
    const std::vector<std::uint8_t> expected = fromHex(
        "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b357"
        "1639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
        "5af90bbf74a35be6b40b8eedf2785e42874d");
    std::vector<std::uint8_t> data(plain.begin(), plain.end());
    cli::platform::chacha20Xor(key, nonce, 1, data.data(), data.size());
    EXPECT_EQ(data, expected);
    // The same key, nonce and starting counter give the same stream, and applying it a second time
    // by XOR cancels the first.
    cli::platform::chacha20Xor(key, nonce, 1, data.data(), data.size());
    EXPECT_EQ(std::string(data.begin(), data.end()), plain);
}

}  // namespace
