// SHA-256 against the published test vectors, fed whole and in awkward pieces (a block
// boundary inside a piece is where a hand-written hash goes wrong).
#include <gtest/gtest.h>

#include <string>

#include "flash/sha256.h"

namespace {

struct Vector {
    std::string message;
    const char* digest;
};

const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
     "mnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    // 55 and 64 bytes: the padding just fits in the block, and needs a block of its own.
    {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
};

TEST(Sha256, PublishedVectorsWholeAndInPieces) {
    for (const Vector& vector : kVectors) {
        SCOPED_TRACE(vector.message.substr(0, 20) + " (" + std::to_string(vector.message.size()) + " bytes)");
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(vector.message.data());
        EXPECT_EQ(sha256_hex(bytes, vector.message.size()), vector.digest);
        for (std::size_t piece : {1u, 63u, 65u}) {
            Sha256 hash;
            sha256_start(&hash);
            for (std::size_t at = 0; at < vector.message.size(); at += piece) {
                sha256_add(&hash, bytes + at, std::min(piece, vector.message.size() - at));
            }
            EXPECT_EQ(sha256_finish(&hash), vector.digest) << "pieces of " << piece;
        }
    }
}

}  // namespace
