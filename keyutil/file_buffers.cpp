// File readers and writers with the per-command buffer list. A handler never
// frees a buffer it registered: the shell empties the list after the command.
#include "file_buffers.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "shell_state.h"

namespace keyutil {

// Slots 0 to ulDynVectorSize - 1 hold heap buffers added by readFileArg, with each length at the
// same index in dyn_vector_lens. The three globals must change together.
void *dyn_vector[kDynVectorSlots] = {};
uint32_t dyn_vector_lens[kDynVectorSlots] = {};
uint32_t ulDynVectorSize = 0;

// Forgets the pointers without freeing them, so a list that still holds buffers must go through
// clearAndResetDynamicBufferVector instead.
void initDynamicBufferVector() {
    for (uint32_t i = 0; i < kDynVectorSlots; ++i) {
        dyn_vector[i] = nullptr;
        dyn_vector_lens[i] = 0;
    }
    ulDynVectorSize = 0;
}

void wipeDynamicBufferVector() {
    // OPENSSL_cleanse is used because a plain memset just before free may be optimized away.
    for (uint32_t i = 0; i < ulDynVectorSize; ++i)
        if (dyn_vector[i]) OPENSSL_cleanse(dyn_vector[i], dyn_vector_lens[i]);
}

void clearAndResetDynamicBufferVector() {
    // The list holds raw key files (imSymKey -f, importPrivateKey -frp).
    wipeDynamicBufferVector();
    for (uint32_t i = 0; i < ulDynVectorSize; ++i) std::free(dyn_vector[i]);
    // Must come last: the wipe and the free loop both need the old pointers and size.
    initDynamicBufferVector();
}

int ReadBinaryFile(const char *path, uint8_t **buf, uint32_t *size) {
    if (!path || !buf || !size) return 0;
    struct stat st {};
    // The type is checked before open because opening a FIFO for reading could block.
    if (access(path, R_OK) != 0 || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0) return 0;
    // The size is taken again from the open descriptor, and must fit the 32-bit *size.
    if (fstat(fd, &st) != 0 || st.st_size > static_cast<off_t>(UINT32_MAX)) {
        close(fd);
        return 0;
    }
    if (st.st_size == 0) {
        std::printf("\n\t %s is an empty file.\n", path);
        close(fd);
        return 0;
    }
    uint8_t *data = static_cast<uint8_t *>(std::calloc(1, static_cast<size_t>(st.st_size)));
    if (!data) critical_out_of_memory();
    ssize_t n = read(fd, data, static_cast<size_t>(st.st_size));
    close(fd);
    if (n <= 0) {
        std::free(data);
        return 0;
    }
    *buf = data;
    *size = static_cast<uint32_t>(n);
    return 1;
}

int readFileArg(const char *path, uint8_t **buf, uint32_t *size) {
    if (!path || !buf || !size) return 0;
    if (!ReadBinaryFile(path, buf, size)) {
        std::printf("\n\tWARNING: Failed to read from the file \"%s\".\n", path);
        return 0;
    }
    if (ulDynVectorSize >= kDynVectorSlots) {
        // No command registers near this many; refuse rather than lose one.
        std::free(*buf);
        *buf = nullptr;
        return 0;
    }
    dyn_vector[ulDynVectorSize] = *buf;
    // The increment comes after the index is used: the first file fills slot 0 and leaves the size
    // at 1.
    dyn_vector_lens[ulDynVectorSize++] = *size;
    return 1;
}

int WriteBinaryFile(const char *path, const uint8_t *data, uint32_t len) {
    // Refusing empty data before open keeps an existing file from being truncated for nothing.
    if (!path || !data || len == 0) return 0;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 0;
    ssize_t n = write(fd, data, len);
    close(fd);
    return n > 0 ? 1 : 0;
}

}  // namespace keyutil
