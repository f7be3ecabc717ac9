// Files named by options: read whole into heap buffers that the shell owns
// until the command ends (the per-command buffer list), and written whole.
#ifndef KEYUTIL_FILE_BUFFERS_H
#define KEYUTIL_FILE_BUFFERS_H

#include <cstdint>

namespace keyutil {

constexpr uint32_t kDynVectorSlots = 100;
extern void *dyn_vector[kDynVectorSlots];
extern uint32_t dyn_vector_lens[kDynVectorSlots];
extern uint32_t ulDynVectorSize;

void initDynamicBufferVector();
// Overwrites every listed buffer with zeros; the list stays.
void wipeDynamicBufferVector();
// Wipes and frees every listed buffer and empties the list.
void clearAndResetDynamicBufferVector();

// A readable regular file into a new zeroed buffer of its size: 1, or 0
// (an empty file says so).
int ReadBinaryFile(const char *path, uint8_t **buf, uint32_t *size);
// ReadBinaryFile, then the buffer joins the per-command list: 1 or 0.
int readFileArg(const char *path, uint8_t **buf, uint32_t *size);
// Creates or truncates the file (mode 0644) and writes the data: 1 or 0.
int WriteBinaryFile(const char *path, const uint8_t *data, uint32_t len);

}  // namespace keyutil

#endif
