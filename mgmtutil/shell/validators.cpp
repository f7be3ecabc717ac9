// Argument validators: file and directory paths, and the flag words of
// createUser, delToken, backupPartition and restorePartition. The engine
// may call each several times per word; none keeps state.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli_shell.h"

namespace amberw {

namespace {

// Copies the word and its terminator into the output area when there is
// one; false when it does not fit.
bool copy_word(const char *word, char *out, int *out_len, bool count_terminator) {
    size_t len = std::strlen(word);
    // The terminator needs room too, so the longest word that fits is kValidatorOut - 1
    // characters. A null output area is refused like a word that is too long.
    if (!out || len + 1 > static_cast<size_t>(kValidatorOut)) return false;
    std::memcpy(out, word, len + 1);
    // For "-k" the reported length is 2, or 3 when the terminator counts.
    if (out_len) *out_len = static_cast<int>(count_terminator ? len + 1 : len);
    return true;
}

// Tests access, then kind, then size, and prints its own message for the first two. Because stat
// follows symbolic links, a link to a regular file passes as a file.
int verify_path(const char *word, char *out, int *out_len, bool want_dir) {
    if (access(word, R_OK) != 0) {
        std::printf(want_dir ? "\nCannot access directory: %s\n" : "\nCannot access file: %s\n",
                    std::strerror(errno));
        return kMatchNone;
    }
    struct stat st {};
    if (stat(word, &st) != 0) {
        std::printf("stat failed");
        return kMatchNone;
    }
    bool right_kind = want_dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (!right_kind) {
        std::printf(want_dir ? "'%s' is not a directory \n" : "'%s' is not a file \n", word);
        return kMatchNone;
    }
    // Stands in when the caller gives no output area, so the length limit holds for such calls
    // too. Files report their length with the terminator, directories without it.
    char area[kValidatorOut];
    int len = 0;
    if (!copy_word(word, out ? out : area, out_len ? out_len : &len, !want_dir)) return kMatchNone;
    return kMatchFull;
}

bool is_ekcv_flag(const char *word) {
    return std::strcmp(word, "-m") == 0 || std::strcmp(word, "-p") == 0 ||
           std::strcmp(word, "-v") == 0;
}

}  // namespace

int verify_file(const char *word, void *, char *out, int *out_len) {
    return verify_path(word, out, out_len, false);
}

int verify_directory(const char *word, void *, char *out, int *out_len) {
    return verify_path(word, out, out_len, true);
}

// The keywords are compared before the file system is asked, so a file that is itself called "1fa"
// has to be typed with a path, such as "./1fa".
int verify_createUser_optionals(const char *word, void *data, char *out, int *out_len) {
    if (std::strcmp(word, "1fa") == 0 || std::strcmp(word, "2fa") == 0 ||
        std::strcmp(word, "-userAttr") == 0) {
        copy_word(word, out, out_len, false);
        return kMatchFull;
    }
    return verify_file(word, data, out, out_len);
}

int verify_keyflag(const char *word, void *, char *out, int *out_len) {
    if (std::strcmp(word, "-k") != 0) return kMatchNone;
    copy_word(word, out, out_len, false);
    return kMatchFull;
}

int verify_del_token(const char *word, void *data, char *out, int *out_len) {
    // Refused before the file test, so that the flag cannot be taken for the name of a file.
    if (std::strcmp(word, "-k") == 0) return kMatchNone;
    if (std::strcmp(word, "2") == 0 || std::strcmp(word, "4") == 0) {
        // The terminator is counted here, which matches the length verify_file reports for the
        // other accepted words.
        copy_word(word, out, out_len, true);
        return kMatchFull;
    }
    return verify_file(word, data, out, out_len);
}

int verify_ekcvflag(const char *word, void *, char *out, int *out_len) {
    if (!is_ekcv_flag(word)) return kMatchNone;
    copy_word(word, out, out_len, false);
    return kMatchFull;
}

int verify_backup_partition_optionals(const char *word, void *data, char *out, int *out_len) {
    if (!*word) return kMatchNone;
    // Only the first two characters are compared, so "-a" and "-abc" both match; words with
    // another start must be one of -m, -p or -v.
    if (std::strncmp(word, "-a", 2) == 0 || std::strncmp(word, "-c", 2) == 0) {
        if (out && std::strlen(word) <= 2047) copy_word(word, out, out_len, false);
        return kMatchFull;
    }
    return verify_ekcvflag(word, data, out, out_len);
}

int verify_restore_flag(const char *word, void *, char *out, int *out_len) {
    // Serves two purposes: null means that no flag was recognised, and otherwise it holds the
    // message to print if the copy fails.
    const char *failure = nullptr;
    if (is_ekcv_flag(word))
        failure = "Failed to copy ekcv flag(s) to buffer";
    else if (std::strlen(word) > 2 && std::strcmp(word + 1, "ignore_object_sanity_failure") == 0)
        failure = "Failed to copy sanity object to buffer";
    else if (std::strlen(word) > 2 && std::strcmp(word + 1, "ignore_session_key_failure") == 0)
        failure = "Failed to copy session object to buffer";
    if (!failure) {
        std::printf(
            "\nEnter valid flag "
            "-v/-m/-p/-ignore_object_sanity_failure/-ignore_session_key_failure flags\n");
        return kMatchNone;
    }
    if (!copy_word(word, out, out_len, false)) {
        std::printf("%s", failure);
        return kMatchNone;
    }
    return kMatchFull;
}

// Sorts out the cases verify_restore_flag should not see: an empty word fails silently, "-pfs"
// matches at once, and a single character such as a lone "-" gets the short message instead of the
// list of flags.
int verify_restore_partition_optionals(const char *word, void *data, char *out, int *out_len) {
    if (!*word) return kMatchNone;
    if (std::strcmp(word, "-pfs") == 0) {
        copy_word(word, out, out_len, false);
        return kMatchFull;
    }
    if (std::strlen(word) == 1) {
        std::printf("\nInvalid option\n");
        return kMatchNone;
    }
    return verify_restore_flag(word, data, out, out_len);
}

}  // namespace amberw
