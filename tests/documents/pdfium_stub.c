/* A library that looks like PDFium but lacks most of its entry points: for the search's
   missing-symbol path only. */
void FPDF_InitLibrary(void) {}
unsigned long FPDF_GetLastError(void) { return 1; }
void* FPDF_LoadCustomDocument(void* access, const char* password) {
    (void)access;
    (void)password;
    return 0;
}
