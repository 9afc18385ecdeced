// The WebRTC layer's GLib keeps one block from its library constructor for the life of the
// process, out of the leak checker's sight (see tests/integration/p2p_webrtc/leak_suppressions.cpp).
#include "integration/p2p_webrtc/leak_suppressions.cpp"  // NOLINT(bugprone-suspicious-include)
