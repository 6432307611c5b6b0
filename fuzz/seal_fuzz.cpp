// The seal of a downloaded launcher bundle. The first input byte picks what the input stands for:
//   even: CodeResources and CodeSignature as an attacker wrote them (split at the first "\n--\n"
//         or in the middle): the seal must be refused;
//   odd:  a CodeResources text that carries a good signature (the key is the fuzzer's own), so
//         that the list itself is read: the seal may only be accepted when the text describes
//         the bundle exactly, up to %XX escapes, and must be accepted when it is that text.

#include "fuzz_support.h"

#include "selfupdate/seal.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Fixture {
    std::string bundle;
    tarvo2::SealKeys keys;
    std::string description;
};

void mustMkdir(const std::string& path)
{
    if (mkdir(path.c_str(), 0755) != 0)
        tarvo2::fuzz::fail("mkdir");
}

const Fixture& fixture()
{
    static const Fixture made = [] {
        Fixture f;
        f.bundle = tarvo2::fuzz::freshDir("Tarvo2.app");
        mustMkdir(f.bundle + "/Contents");
        mustMkdir(f.bundle + "/Contents/MacOS");
        mustMkdir(f.bundle + "/Contents/Resources");
        tarvo2::fuzz::writeBytes(f.bundle + "/Contents/Info.plist", "<plist/>\n");
        tarvo2::fuzz::writeBytes(f.bundle + "/Contents/MacOS/Tarvo2", "#!/bin/sh\n");
        chmod((f.bundle + "/Contents/MacOS/Tarvo2").c_str(), 0755);
        tarvo2::fuzz::writeBytes(f.bundle + "/Contents/Resources/a.txt", "a");
        if (symlink("a.txt", (f.bundle + "/Contents/Resources/link").c_str()) != 0)
            tarvo2::fuzz::fail("symlink");
        auto keys = tarvo2::generateSealKeys();
        auto description = tarvo2::describeBundle(f.bundle);
        if (!keys || !description || !tarvo2::sealBundle(f.bundle, keys->privatePem)
            || !tarvo2::verifySeal(f.bundle, keys->publicPem))
            tarvo2::fuzz::fail("the fixed bundle cannot be sealed");
        f.keys = *keys;
        f.description = *description;
        return f;
    }();
    return made;
}

std::optional<std::string> sign(const std::string& privatePem, std::string_view text)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(privatePem.data(), int(privatePem.size())), BIO_free);
    if (!bio)
        return std::nullopt;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(ctx.get(), nullptr, &length, bytes, text.size()) != 1)
        return std::nullopt;
    std::string signature(length, '\0');
    if (EVP_DigestSign(
            ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes, text.size())
        != 1)
        return std::nullopt;
    signature.resize(length);
    return signature;
}

// Every well-formed %XX escape replaced by its byte.
std::string decodeEscapes(std::string_view text)
{
    auto hex = [](char c) {
        return (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += char(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Fixture& f = fixture();
    if (size == 0)
        return 0;
    const bool signedByUs = data[0] & 1;
    std::string_view input = tarvo2::fuzz::asView(data + 1, size - 1);

    std::string resources;
    std::string signature;
    if (signedByUs) {
        resources = std::string(input);
        auto made = sign(f.keys.privatePem, resources);
        if (!made)
            tarvo2::fuzz::fail("cannot sign");
        signature = *made;
    } else {
        size_t split = input.find("\n--\n");
        if (split == std::string_view::npos) {
            resources = std::string(input.substr(0, input.size() / 2));
            signature = std::string(input.substr(input.size() / 2));
        } else {
            resources = std::string(input.substr(0, split + 1));
            signature = std::string(input.substr(split + 4));
        }
    }
    tarvo2::fuzz::writeBytes(f.bundle + "/" + tarvo2::kSealResources, resources);
    tarvo2::fuzz::writeBytes(f.bundle + "/" + tarvo2::kSealSignature, signature);

    std::string error;
    bool accepted = tarvo2::verifySeal(f.bundle, f.keys.publicPem, &error);
    FUZZ_CHECK(accepted || !error.empty());
    if (!signedByUs) {
        // Only a forged Ed25519 signature could pass; the true one is what sealBundle wrote.
        auto good = sign(f.keys.privatePem, resources);
        FUZZ_CHECK(!accepted || (good && *good == signature));
    } else if (accepted) {
        FUZZ_CHECK(decodeEscapes(resources) == f.description);
    } else {
        // The bundle's own description, rightly signed, is what a good seal is.
        FUZZ_CHECK(resources != f.description);
    }
    // Nobody else's key ever verifies.
    FUZZ_CHECK(!tarvo2::verifySeal(f.bundle, "", nullptr));
    return 0;
}
