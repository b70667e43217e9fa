// Runs a fuzz target's input handler on stored inputs, without libFuzzer: the
// crashes the fuzzers found once, and the seed inputs, stay tested in every
// build (and under the sanitizers in theirs).
//
// Usage: fuzz_replay_<target> <file or directory>...
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t iSize);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* piArgc, char*** pppArgv);

namespace {

bool IsDirectory(const std::string& sPath)
{
    struct stat stInfo;
    return stat(sPath.c_str(), &stInfo) == 0 && S_ISDIR(stInfo.st_mode);
}

void CollectInputs(const std::string& sPath, std::vector<std::string>* pFiles)
{
    if (!IsDirectory(sPath)) {
        pFiles->push_back(sPath);
        return;
    }
    DIR* pDir = opendir(sPath.c_str());
    if (!pDir)
        return;
    std::vector<std::string> aNames;
    while (dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] != '.')
            aNames.push_back(pEntry->d_name);
    }
    closedir(pDir);
    std::sort(aNames.begin(), aNames.end());
    for (const std::string& sName : aNames)
        CollectInputs(sPath + "/" + sName, pFiles);
}

} // namespace

int main(int iArgc, char** ppArgv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&iArgc, &ppArgv);
    std::vector<std::string> aFiles;
    for (int i = 1; i < iArgc; ++i)
        CollectInputs(ppArgv[i], &aFiles);
    int iRun = 0;
    for (const std::string& sFile : aFiles) {
        std::ifstream clFile(sFile, std::ios::binary);
        if (!clFile) {
            std::fprintf(stderr, "cannot read %s\n", sFile.c_str());
            return 1;
        }
        std::vector<uint8_t> aData((std::istreambuf_iterator<char>(clFile)), std::istreambuf_iterator<char>());
        // An empty vector's data() may be null; the fuzzers never pass null.
        aData.reserve(1);
        LLVMFuzzerTestOneInput(aData.data(), aData.size());
        ++iRun;
    }
    std::printf("%d inputs replayed\n", iRun);
    return 0;
}
