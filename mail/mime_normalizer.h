#pragma once

#include <string>
#include <string_view>

// Raw message bytes made readable for the MIME library in the forms real senders get
// wrong. GMime keeps reading headers until it meets an empty line, skipping every line
// that is not a header; a header block that ends in a line of spaces, or in no line at
// all, then swallows the body and the next part's headers, and the tree collapses.
// Common readers end a header block at the first line that is no header. This pass
// does that before GMime sees the bytes, in every header block it can find: the
// message's, each multipart part's (found by the boundaries declared so far), and a
// forwarded message's.
//
// In a header block:
// - after a header, a line of only spaces and tabs becomes an empty line (the block
//   ends there);
// - a line that is neither a header field ("name:", white space before the colon
//   allowed) nor a folded continuation gets an empty line before it, so it starts the
//   body; a boundary line there also starts the next part;
// - continuation lines with no header before them (a block whose first line starts
//   with a space, or is only spaces) are dropped when a header follows them, as
//   Python's email package does, and start the body when none does;
// - a leading "From " line of an mbox copy is kept.
// Lines outside header blocks are never changed; a well-formed message comes back
// byte for byte. Never throws for hostile bytes (only std::bad_alloc); linear time.
namespace tallywick::mail {

std::string normalize_mime_bytes(std::string_view raw);

}
