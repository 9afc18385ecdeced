#pragma once
// A walk over a GStreamer iterator that starts over when the collection changes under it (an
// element added to or removed from a bin, a pad to or from an element). Declared without
// GStreamer's headers.

typedef struct _GstIterator GstIterator;
typedef struct _GValue GValue;

namespace brisel::p2p_webrtc {

// Calls `each(item, data)` for every item. When the collection changed during the walk, the
// iterator is resynced and walked again from the start, so an item may be seen twice. False
// when the iterator reported an error.
bool walk_gst_iterator(GstIterator* iterator, void (*each)(const GValue* item, void* data), void* data);

}  // namespace brisel::p2p_webrtc
