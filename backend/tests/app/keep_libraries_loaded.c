/* Preloaded into the whole-program test of the sanitizer build: dlclose() that
 * keeps the library loaded. LeakSanitizer finds live memory through the globals
 * of loaded libraries; one unloaded before exit (Chromium unloads its NSS
 * modules) takes those roots with it, and what it still held reads as a leak
 * with no frame to name in a suppression. */
int dlclose(void* handle) {
    (void)handle;
    return 0;
}
