// A stand-in for one library of the native speech runtime: it exports its own name, and the
// main library also the entry points the program resolves.
extern "C" const char* qv_fake_runtime_library() { return QV_FAKE_NAME; }
#ifdef QV_FAKE_MAIN
extern "C" void* nemo_speech_diar_stream_open(const void*) { return nullptr; }
extern "C" void* nemo_speech_asr_create(const void*) { return nullptr; }
#endif
