// Manifest bodies from the network: parse and validate, then compare with a fixed release.

#include "fuzz_support.h"

#include "core/base/paths.h"
#include "core/release/manifest.h"

namespace {

const tarvo2::Manifest& fixedRelease()
{
    static const tarvo2::ManifestPtr release = tarvo2::parseManifest(
        R"({"version":"1.2.3","run":"Game.app",)"
        R"("files":[{"path":"data/a.bin","url":"/pack/0123456789abcdef0123456789abcdef.bin",)"
        R"("size":3,"sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}],)"
        R"("launcher":{"url":"/l.zip","size":1,"sha256":"00"}})");
    if (!release)
        tarvo2::fuzz::fail("the fixed manifest does not parse");
    return *release;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const tarvo2::Manifest& fixed = fixedRelease();
    std::string error;
    tarvo2::ManifestPtr parsed = tarvo2::parseManifest(std::string(tarvo2::fuzz::asView(data, size)), &error);
    if (!parsed) {
        FUZZ_CHECK(error == tarvo2::kManifestBroken);
        FUZZ_CHECK(tarvo2::listChangedTo(&fixed, nullptr));
        return 0;
    }
    // Every path and url that survives validation is one the engine may join to a folder or an
    // origin.
    for (const tarvo2::FileEntry& entry : parsed->files) {
        FUZZ_CHECK(tarvo2::isSafeRelativePath(entry.path()));
        FUZZ_CHECK(tarvo2::isSafeUrlPath(entry.url()));
        (void)tarvo2::isContentAddressed(entry.url());
    }
    bool forward = tarvo2::listChangedTo(&fixed, parsed.get());
    bool backward = tarvo2::listChangedTo(parsed.get(), &fixed);
    FUZZ_CHECK(forward == backward);
    // A release is the same as itself exactly when it names its version.
    FUZZ_CHECK(tarvo2::listChangedTo(parsed.get(), parsed.get()) == !parsed->version.has_value());
    // Parsing is deterministic.
    tarvo2::ManifestPtr again = tarvo2::parseManifest(std::string(tarvo2::fuzz::asView(data, size)));
    FUZZ_CHECK(again && !tarvo2::listChangedTo(parsed.get(), again.get()) == parsed->version.has_value());
    return 0;
}
