// qx convert: frames of a 3DD file into PLY, PCD, PNG (or 3DD).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "commands.h"
#include "output_options.h"
#include "qx_tool.h"

namespace qx {

namespace {

struct ConvertOptions {
    std::string sInput;
    int iFrame = -1;  // -1: every frame
    OutputArguments stOutput;
};

// unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(FILE* p) const { fclose(p); }
};

// Reads records one at a time (a recording may be larger than memory): the
// first pass checks the whole file and counts its records, the second writes.
int RunConvert(const ConvertOptions& stOptions)
{
    const std::string& sInput = stOptions.sInput;
    std::unique_ptr<FILE, FileCloser> pFile(fopen(sInput.c_str(), "rb"));
    if (!pFile)
        throw Failure(Format("%s: %s", sInput.c_str(), strerror(errno)));
    qxf::Frame stFrame;
    std::string sError;
    size_t iCount = 0;
    // A damaged record anywhere in the file stops the command here, before FrameOutput is created.
    // Until it is incremented, iCount is also the 0-based number of the record being read, which
    // the message uses.
    for (;;) {
        const qxf::ReadStatus eStatus = qxf::Read3ddRecord(pFile.get(), &stFrame, &sError);
        if (eStatus == qxf::ReadStatus::End)
            break;
        if (eStatus == qxf::ReadStatus::Error)
            throw Failure(Format("%s: record %zu: %s", sInput.c_str(), iCount, sError.c_str()));
        ++iCount;
    }
    if (iCount == 0)
        throw Failure(sInput + ": empty file, no 3DD record");
    // The frames to write are the half-open range from iFirst to iEnd: --frame 3 gives 3 and 4,
    // and without the option it is the whole file.
    size_t iFirst = 0, iEnd = iCount;
    if (stOptions.iFrame >= 0) {
        if (size_t(stOptions.iFrame) >= iCount)
            throw Failure(Format("%s: no frame %d (the file holds %zu)", sInput.c_str(), stOptions.iFrame, iCount));
        iFirst = size_t(stOptions.iFrame);
        iEnd = iFirst + 1;
    }
    rewind(pFile.get());
    // The output is told the number of frames it will receive, which is 1 with --frame and the
    // record count otherwise.
    FrameOutput clOutput(stOptions.stOutput.sPath, stOptions.stOutput.Options(), int(iEnd - iFirst));
    // Reading starts at record 0 even for a single frame: earlier records are read and dropped,
    // and nothing after iEnd is read. Output indices start at 0, so with --frame 3 record 3 is
    // written as frame 0.
    for (size_t i = 0; i < iEnd; ++i) {
        // The first pass read this same record without trouble, so an error or an early end now
        // means the file was altered in between.
        if (qxf::Read3ddRecord(pFile.get(), &stFrame, &sError) != qxf::ReadStatus::Ok)
            throw Failure(Format("%s: record %zu: changed while being read", sInput.c_str(), i));
        if (i >= iFirst)
            clOutput.Write(stFrame, int(i - iFirst));
    }
    clOutput.Finish();
    fprintf(stderr, "%zu frame%s of %s written to %s\n", iEnd - iFirst, iEnd - iFirst == 1 ? "" : "s",
            sInput.c_str(), stOptions.stOutput.sPath.c_str());
    return kExitOk;
}

}  // namespace

// The options are shared with the stored job, which runs after this function has returned.
void AddConvert(CLI::App& clApp, Job* pJob)
{
    auto pOptions = std::make_shared<ConvertOptions>();
    CLI::App* pCommand = clApp.add_subcommand("convert", "convert the frames of a .3dd file");
    pCommand->add_option("INPUT", pOptions->sInput, "the .3dd file")->required();
    // Negative numbers are refused, so the default of -1 cannot be typed and reliably means that
    // the option was absent.
    pCommand->add_option("--frame", pOptions->iFrame, "only frame K (0-based); default every frame")
        ->check(CLI::Range(0, 100000000));
    AddOutputOptions(pCommand, &pOptions->stOutput);
    pCommand->callback([pOptions, pJob] { *pJob = [pOptions] { return RunConvert(*pOptions); }; });
}

}  // namespace qx
