// 16-bit greyscale PNG of one plane of a frame.
#include <spng.h>

#include <memory>

#include "qx_formats.h"

namespace qxf {

namespace {

// Copies one plane of a checked frame into a tightly packed 16-bit image and has libspng encode it
// in memory. The encoder context is released by its unique_ptr on every return, while the finished
// PNG buffer is a separate allocation that has to be freed by hand.
struct SpngFree {
    void operator()(spng_ctx* p) const { spng_ctx_free(p); }
};

}  // namespace

bool EncodePng(const Frame& stFrame, Plane ePlane, std::string* pOut, std::string* sError)
{
    if (!CheckHeader(stFrame.stHeader, sError))
        return false;
    if (stFrame.aPixels.size() < PixelBytesOf(stFrame.stHeader)) {
        *sError = "frame holds fewer pixel bytes than its header announces";
        return false;
    }
    const FrameView clView(stFrame);
    if (!clView.Has(ePlane)) {
        *sError = "the frame does not carry the plane asked for";
        return false;
    }
    // CheckHeader accepts a frame of zero size, but PNG does not allow a zero width or height.
    if (clView.Cols() == 0 || clView.Rows() == 0) {
        *sError = "the frame has no pixels";
        return false;
    }
    // X and Y are signed: shifted so that 0 is mid-grey.
    const uint16_t iOffset = (ePlane == Plane::X || ePlane == Plane::Y) ? 32768 : 0;
    // spng takes 16-bit samples in host byte order and writes them big-endian.
    std::vector<uint16_t> aImage(size_t(clView.Cols()) * clView.Rows());
    // The cast wraps modulo 65536, which makes the shift right for negative values: -1 is stored
    // as 65535, and 65535 + 32768 wraps to 32767, just below mid-grey.
    for (int r = 0; r < clView.Rows(); ++r)
        for (int c = 0; c < clView.Cols(); ++c)
            aImage[size_t(r) * clView.Cols() + c] = uint16_t(clView.Raw(ePlane, r, c) + iOffset);

    std::unique_ptr<spng_ctx, SpngFree> pCtx(spng_ctx_new(SPNG_CTX_ENCODER));
    if (!pCtx) {
        *sError = "PNG encoder could not be created";
        return false;
    }
    // Must be set before encoding, as the result is fetched from the context's internal buffer
    // below.
    spng_set_option(pCtx.get(), SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr stIhdr{};
    stIhdr.width = uint32_t(clView.Cols());
    stIhdr.height = uint32_t(clView.Rows());
    stIhdr.bit_depth = 16;
    stIhdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
    int iErr = spng_set_ihdr(pCtx.get(), &stIhdr);
    if (iErr == 0)
        iErr = spng_encode_image(pCtx.get(), aImage.data(), aImage.size() * 2, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    size_t iLen = 0;
    void* pPng = iErr == 0 ? spng_get_png_buffer(pCtx.get(), &iLen, &iErr) : nullptr;
    if (!pPng) {
        *sError = std::string("PNG encoding failed: ") + spng_strerror(iErr);
        return false;
    }
    // The bytes are copied before the buffer, which now belongs to the caller, is freed.
    pOut->assign(static_cast<const char*>(pPng), iLen);
    free(pPng);
    return true;
}

}  // namespace qxf
