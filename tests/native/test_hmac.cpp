#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/hmac.h"
#include "protocol/sha256.h"
#include "protocol/sha512.h"

namespace {

std::string bytes(std::size_t n, unsigned char b) { return std::string(n, static_cast<char>(b)); }

// Every vector runs through the portable compression and, where the
// processor has them, through the SHA extensions.
std::vector<bool> compression_paths() {
    std::vector<bool> paths{false};
    if (SHA256::hardware_available()) paths.push_back(true);
    return paths;
}

struct UseHardware {
    explicit UseHardware(bool on) { SHA256::use_hardware(on); }
    ~UseHardware() { SHA256::use_hardware(true); }
};

struct HashCase {
    std::string message;
    const char* digest;
};

TEST(Sha256, MatchesKnownDigests) {
    const std::vector<HashCase> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // The padding boundaries: one block up to 55 bytes, two from 56.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    for (bool hardware : compression_paths()) {
        UseHardware path(hardware);
        for (const auto& c : cases) {
            SHA256 sha;
            EXPECT_EQ(sha(c.message), c.digest) << "length " << c.message.size() << " hw " << hardware;
        }
    }
}

TEST(Sha256, DigestDoesNotDependOnHowInputIsSplit) {
    const std::string message(1000, 'a');
    const char* expected = "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3";
    for (bool hardware : compression_paths())
    for (std::size_t piece : {1u, 3u, 55u, 63u, 64u, 65u, 200u}) {
        UseHardware path(hardware);
        SHA256 sha;
        for (std::size_t at = 0; at < message.size(); at += piece) {
            std::size_t n = std::min(piece, message.size() - at);
            sha.add(message.data() + at, static_cast<std::uint32_t>(n));
            sha.add(message.data(), 0);
        }
        EXPECT_EQ(sha.getHash(), expected) << "pieces of " << piece;
    }
}

TEST(Sha256, GetHashLeavesTheHasherUsable) {
    SHA256 sha;
    sha.add("ab", 2);
    std::string first = sha.getHash();
    EXPECT_EQ(sha.getHash(), first);
    sha.add("c", 1);
    EXPECT_EQ(sha.getHash(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    sha.reset();
    EXPECT_EQ(sha.getHash(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

struct HmacCase {
    const char* name;
    std::string key;
    std::string data;
    const char* mac;
};

TEST(HmacSha256, MatchesRfc4231AndKeyLengthCases) {
    std::string key25;
    for (int i = 1; i <= 25; ++i) key25.push_back(static_cast<char>(i));
    const std::vector<HmacCase> cases = {
        {"rfc4231 1", bytes(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"rfc4231 2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"rfc4231 3", bytes(20, 0xaa), bytes(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"rfc4231 4", key25, bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"rfc4231 5", bytes(20, 0x0c), "Test With Truncation",
         "a3b6167473100ee06e0c796c2955552bfa6f7c0a6a8aef8b93f860aab0cd20c5"},
        {"rfc4231 6", bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"rfc4231 7", bytes(131, 0xaa),
         "This is a test using a larger than block-size key and a larger than block-size "
         "data. The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {"empty key and message", "", "",
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
        {"64-byte key used as is", std::string(64, 'k'), "msg",
         "d62ad25bb128e96ab6ef43464aaf2bb91b5b85f013381e9ba6be747e8d0911b2"},
        {"65-byte key hashed first", std::string(65, 'k'), "msg",
         "c65585780e821bd312cfaa440c33cb28d6af6b323d4977ae83934834ce589e38"},
    };
    for (bool hardware : compression_paths())
    for (const auto& c : cases) {
        UseHardware path(hardware);
        std::string mac = hmac<SHA256>(c.data.data(), static_cast<std::uint32_t>(c.data.size()),
                                       c.key.data(), static_cast<std::uint32_t>(c.key.size()));
        EXPECT_EQ(mac, c.mac) << c.name;
        EXPECT_EQ(mac.find_first_of("ABCDEF"), std::string::npos) << c.name;
    }
}

}  // namespace

namespace {

// Messages are signed frame by frame: splitting the data anywhere, into as
// many pieces as a message has body frames, must give the one-shot MAC,
// itself checked against the known vectors above. Split points cluster
// around the block boundaries, where the buffering changes hands.
TEST(HmacSha256, IncrementalEqualsOneShotAtEverySplit) {
    std::string data;
    for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>((i * 37 + 11) & 0xff));
    const std::vector<std::string> keys = {"", "key", std::string(64, 'k'), std::string(65, 'k')};
    const std::vector<std::size_t> splits = {0, 1, 55, 56, 63, 64, 65, 127, 128, 129, 200, 300};
    for (bool hardware : compression_paths()) {
        UseHardware path(hardware);
        for (const std::string& key : keys) {
            const std::string expected = hmac_sha256(data, key);
            for (std::size_t a : splits)
            for (std::size_t b : splits)
            for (std::size_t c : splits) {
                if (!(a <= b && b <= c)) continue;
                Hmac<SHA256> mac(key.data(), key.size());
                mac.update(data.data(), a);
                mac.update(data.data() + a, b - a);
                mac.update(data.data() + b, c - b);
                mac.update(data.data() + c, data.size() - c);
                ASSERT_EQ(mac.final(), expected) << "hw " << hardware << " key " << key.size()
                                                 << " splits " << a << "," << b << "," << c;
            }
        }
    }
}

TEST(HmacSha256, AKnownVectorFedInTwoPiecesAtEveryPoint) {
    const std::string key(131, '\xaa');
    const std::string data =
        "This is a test using a larger than block-size key and a larger than block-size "
        "data. The key needs to be hashed before being used by the HMAC algorithm.";
    for (bool hardware : compression_paths()) {
        UseHardware path(hardware);
        for (std::size_t at = 0; at <= data.size(); ++at) {
            Hmac<SHA256> mac(key.data(), key.size());
            mac.update(data.data(), at);
            mac.update(data.data() + at, data.size() - at);
            ASSERT_EQ(mac.final(), "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2")
                << "hw " << hardware << " at " << at;
        }
    }
}

}  // namespace

namespace {

TEST(Sha512, MatchesKnownDigestsAtEveryPaddingBoundary) {
    // One block holds up to 111 bytes of message, two from 112.
    const std::vector<HashCase> cases = {
        {"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu", "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {std::string(111, 'a'), "fa9121c7b32b9e01733d034cfc78cbf67f926c7ed83e82200ef86818196921760b4beff48404df811b953828274461673c68d04e297b0eb7b2b4d60fc6b566a2"},
        {std::string(112, 'a'), "c01d080efd492776a1c43bd23dd99d0a2e626d481e16782e75d54c2503b5dc32bd05f0f1ba33e568b88fd2d970929b719ecbb152f58f130a407c8830604b70ca"},
        {std::string(127, 'a'), "828613968b501dc00a97e08c73b118aa8876c26b8aac93df128502ab360f91bab50a51e088769a5c1eff4782ace147dce3642554199876374291f5d921629502"},
        {std::string(128, 'a'), "b73d1929aa615934e61a871596b3f3b33359f42b8175602e89f7e06e5f658a243667807ed300314b95cacdd579f3e33abdfbe351909519a846d465c59582f321"},
        {std::string(129, 'a'), "4f681e0bd53cda4b5a2041cc8a06f2eabde44fb16c951fbd5b87702f07aeab611565b19c47fde30587177ebb852e3971bbd8d3fd30da18d71037dfbd98420429"},
        {std::string(1000, 'a'), "67ba5535a46e3f86dbfbed8cbbaf0125c76ed549ff8b0b9e03e0c88cf90fa634fa7b12b47d77b694de488ace8d9a65967dc96df599727d3292a8d9d447709c97"},
    };
    for (const auto& c : cases) {
        SHA512 sha;
        EXPECT_EQ(sha(c.message), c.digest) << "length " << c.message.size();
        // the same bytes in uneven pieces, with a digest taken in between
        sha.reset();
        for (std::size_t at = 0; at < c.message.size(); at += 7) {
            sha.add(c.message.data() + at,
                    static_cast<std::uint32_t>(std::min<std::size_t>(7, c.message.size() - at)));
            (void)sha.getHash();
        }
        EXPECT_EQ(sha.getHash(), c.digest) << "in pieces, length " << c.message.size();
    }
}

TEST(HmacSha512, MatchesRfc4231AndKeyLengthCases) {
    std::string key25;
    for (int i = 1; i <= 25; ++i) key25.push_back(static_cast<char>(i));
    const std::vector<HmacCase> cases = {
        {"rfc4231 1", bytes(20, 0x0b), "Hi There",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {"rfc4231 2", "Jefe", "what do ya want for nothing?",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {"rfc4231 3", bytes(20, 0xaa), bytes(50, 0xdd),
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
        {"rfc4231 4", key25, bytes(50, 0xcd),
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
        {"rfc4231 6", bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
        {"rfc4231 7", bytes(131, 0xaa),
         "This is a test using a larger than block-size key and a larger than block-size "
         "data. The key needs to be hashed before being used by the HMAC algorithm.",
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de0446065c97440fa8c6a58"},
        {"128-byte key used as is", std::string(128, 'k'), "msg",
         "ba15c246e6ec29c3d566b5d50b49d453cbb6dbd11daa364a042658cf6794a431ab9b4ac2d16ee1cea951caa3a1645588b4f6c26f69ef80105138f3ba374bec9d"},
        {"129-byte key hashed first", std::string(129, 'k'), "msg",
         "3dae3aa197b6e3e823c526c2d19edf22497995f4c1665982537854f02f50d213eb55460fc3578867bb2360e9a0304fe978d9afcd7359b16389ea431f1e8bb7f7"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hmac<SHA512>(c.data.data(), c.data.size(), c.key.data(), c.key.size()), c.mac)
            << c.name;
    }
}

}  // namespace
