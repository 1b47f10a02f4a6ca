// The settings of the memory allocator (jemalloc) linked into the server: read by the allocator itself before
// main, through this symbol.
//
// A background thread hands freed pages back to the system about a second after they were freed, whether or
// not the server allocates meanwhile: after a mass leave the server is idle, and pages that wait for the next
// allocation would stay resident. One such thread is enough for the little work it does.
extern "C" {
const char* malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
