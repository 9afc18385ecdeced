// The peer-to-peer sends of this suite start GStreamer, whose GLib keeps one block from its
// library constructor for the life of the process, out of the leak checker's sight.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\nleak:libglib-2.0.so\n"; }
