// GLib's library constructor keeps one block for the life of the process where the leak
// checker cannot see it (allocated in _dl_init; with the fast unwinder only GLib's own frames
// are on record, so the rule names the library). Found with fast_unwind_on_malloc=0, which
// also showed the layer's own GStreamer objects freed.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\nleak:libglib-2.0.so\n"; }
