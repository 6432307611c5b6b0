// launcher-self.json as found on disk: read it, save what was read, read that again.

#include "fuzz_support.h"

#include "selfupdate/self_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string dir = tarvo2::fuzz::freshDir("self");
    tarvo2::fuzz::writeBytes(dir + "/" + tarvo2::kSelfRecordName, tarvo2::fuzz::asView(data, size));
    tarvo2::SelfRecord first = tarvo2::loadSelf(dir);

    tarvo2::saveSelf(dir, first.zip.value_or(""), first.exe.value_or(""), first.tries);
    tarvo2::SelfRecord second = tarvo2::loadSelf(dir);
    FUZZ_CHECK(second.zip == first.zip.value_or(""));
    FUZZ_CHECK(second.exe == first.exe.value_or(""));
    FUZZ_CHECK(second.tries == first.tries);
    return 0;
}
