// What the sanitizer builds pass over in the GUI libraries, compiled into the GTK test executables
// (the sanitizers ask these hooks for their default suppressions, so no environment is needed).
//
// Leaks: process-lifetime caches of the GUI stack (type registrations, font and theme caches,
// pending regions at display close). A block our code allocates itself (new, malloc) still fails;
// one these libraries allocate on our behalf (a g_strdup never freed) is not seen.
// Races: GLib's worker threads (GIO, font loading) synchronise through GLib's own futex-based
// locks and fontconfig's atomics, which ThreadSanitizer does not see; only frames of these
// libraries are passed over, as are the lock orders and re-locks TSan reports inside GLib's type
// system and cairo's device lock.

extern "C" {

__attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n"
           "leak:libfontconfig.so\n"
           "leak:libpango-1.0.so\n"
           "leak:libpangoft2-1.0.so\n"
           "leak:libpangocairo-1.0.so\n"
           "leak:libharfbuzz.so\n"
           "leak:libcairo.so\n"
           "leak:libgdk_pixbuf-2.0.so\n"
           "leak:libX11.so\n";
}

__attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\n"
           "race:libgio-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libgtk-3.so\n"
           "race:libgdk-3.so\n"
           "race:libfontconfig.so\n"
           "race:libpango-1.0.so\n"
           "race:libpangoft2-1.0.so\n"
           "race:libcairo.so\n"
           "race:libharfbuzz.so\n"
           "deadlock:libcairo.so\n"
           "deadlock:libglib-2.0.so\n"
           "deadlock:libgobject-2.0.so\n"
           "mutex:libgobject-2.0.so\n"
           "mutex:libglib-2.0.so\n"
           "called_from_lib:libglib-2.0.so\n"
           "called_from_lib:libgio-2.0.so\n";
}

}  // extern "C"
