/* A library that looks like PDFium and draws every page as a black square in the middle of
   white, recording the buffer and stride each bitmap was created over: for what the binding
   hands PDFium and reads back. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* What every bitmap handle given out as void* points to; `stride` is in bytes. */
struct StubBitmap {
    int width, height, stride;
    unsigned char* buffer;
    int owned;
};

/* Bitmaps past the 64th are still created but not recorded. Nothing resets the count, so records
   add up for as long as the library stays loaded. */
enum { kMaxRecorded = 64 };
static void* recorded_buffers[kMaxRecorded];
static int recorded_strides[kMaxRecorded];
static int recorded_count;
/* Only the addresses matter: they serve as non-null handles, and every page index yields the same
   one. */
static int document_token, page_token, form_token;

/* What the test reads back through the loader. */
int stub_recorded_bitmaps(void*** buffers, int** strides) {
    *buffers = recorded_buffers;
    *strides = recorded_strides;
    /* Entry i of both arrays comes from the same creation. */
    return recorded_count;
}

void FPDF_InitLibrary(void) {}
unsigned long FPDF_GetLastError(void) {
    return 1;
}
void* FPDF_LoadCustomDocument(void* access, const char* password) {
    return &document_token;
}
void* FPDFDOC_InitFormFillEnvironment(void* document, void* info) {
    return &form_token;
}
int FPDF_GetFormType(void* document) {
    return 0;
}
void FPDFDOC_ExitFormFillEnvironment(void* form) {}
int FPDF_GetPageCount(void* document) {
    return 3;
}
void* FPDF_LoadPage(void* document, int index) {
    return &page_token;
}
float FPDF_GetPageWidthF(void* page) {
    return 612;
}
float FPDF_GetPageHeightF(void* page) {
    return 792;
}
void* FPDFBitmap_CreateEx(int width, int height, int format, void* buffer, int stride) {
    if (recorded_count < kMaxRecorded) {
        /* Records the arguments as passed: a null buffer stays null here, even though the bitmap
           then gets memory and a stride of its own. */
        recorded_buffers[recorded_count] = buffer;
        recorded_strides[recorded_count] = stride;
        ++recorded_count;
    }
    struct StubBitmap* bitmap = calloc(1, sizeof *bitmap);
    bitmap->width = width;
    bitmap->height = height;
    /* Without a caller's buffer, rows are packed at four bytes a pixel: a width of 10 gives a
       stride of 40. */
    bitmap->stride = buffer ? stride : width * 4;
    bitmap->owned = buffer == 0;
    bitmap->buffer = buffer ? buffer : malloc((size_t)bitmap->stride * (size_t)height);
    return bitmap;
}
/* The end bounds are exclusive and nothing is clipped, so the rectangle must lie inside the
   bitmap. Stepping by stride leaves padding after a row untouched. */
static void fill(struct StubBitmap* bitmap, int x0, int y0, int x1, int y1, unsigned char value) {
    for (int y = y0; y < y1; ++y) {
        unsigned char* row = bitmap->buffer + (size_t)y * (size_t)bitmap->stride;
        for (int x = x0; x < x1; ++x) {
            memset(row + x * 4, value, 3);
            row[x * 4 + 3] = 255;
        }
    }
}
int FPDFBitmap_FillRect(void* handle, int x, int y, int w, int h, unsigned long color) {
    fill(handle, x, y, x + w, y + h, 255);
    return 1;
}
void FPDF_RenderPageBitmap(void* handle, void* page, int x, int y, int w, int h, int rotate,
                           int flags) {
    /* For 612 by 792 this blackens columns 153 to 458 and rows 198 to 593. The pixels around them
       keep what they held, so the white must be filled in first. */
    fill(handle, w / 4, h / 4, w * 3 / 4, h * 3 / 4, 0);
}
void FPDF_FFLDraw(void* form, void* handle, void* page, int x, int y, int w, int h, int rotate,
                  int flags) {}
int FPDFBitmap_GetFormat(void* handle) {
    return 4;
}
int FPDFBitmap_GetWidth(void* handle) {
    return ((struct StubBitmap*)handle)->width;
}
int FPDFBitmap_GetHeight(void* handle) {
    return ((struct StubBitmap*)handle)->height;
}
int FPDFBitmap_GetStride(void* handle) {
    return ((struct StubBitmap*)handle)->stride;
}
void* FPDFBitmap_GetBuffer(void* handle) {
    return ((struct StubBitmap*)handle)->buffer;
}
void FPDFBitmap_Destroy(void* handle) {
    struct StubBitmap* bitmap = handle;
    /* A caller's buffer stays the caller's to free; only memory allocated at creation goes with
       the bitmap. */
    if (bitmap->owned)
        free(bitmap->buffer);
    free(bitmap);
}
void* FPDFText_LoadPage(void* page) {
    return 0;
}
int FPDFText_GetBoundedText(void* text, double left, double top, double right, double bottom,
                            unsigned short* buffer, int count) {
    return 0;
}
void FPDFText_ClosePage(void* text) {}
void FPDF_ClosePage(void* page) {}
void FPDF_CloseDocument(void* document) {}
