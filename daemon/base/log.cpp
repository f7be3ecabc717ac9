// The daemon log file and its entries; see log.h. The stream's own lock
// keeps each entry whole; log_level is written only before threads start.
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "clock.h"

// Opens one log file and writes formatted entries to it, with log_fp as the switch: aw_log drops
// entries until open_daemon_log sets it and again once close_daemon_log clears it.
// daemon_log_prefix comes first, as open_daemon_log takes the prefix it fills in. Trouble met
// before the file is open is printed to standard output.
FILE *log_fp = nullptr;
uint32_t log_level = AW_LOG_ERR | AW_LOG_INF | AW_LOG_DBG;

namespace {

constexpr size_t kStampLen = 32;
// Handed to setvbuf, so it must outlive the stream; hence the static storage.
char g_log_buffer[8192];

const char *level_word(uint32_t level) {
    switch (level) {
        case AW_LOG_ERR:
            return "ERR";
        case AW_LOG_INF:
            return "INF";
        default:
            return "DBG";
    }
}

}  // namespace

extern "C" int is_accessable_directory(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) && access(path, W_OK) == 0;
}

extern "C" char *get_formatted_time(char *buf) {
    buf[0] = '\0';
    struct timespec now;
    if (aw_clock_wall(&now) != 0) return buf;
    struct tm tm;
    time_t secs = now.tv_sec;
    // The buffer's contents are undefined when strftime returns 0, so it is emptied again.
    if (!gmtime_r(&secs, &tm) || std::strftime(buf, kStampLen, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        buf[0] = '\0';
    return buf;
}

extern "C" void aw_log(uint32_t level, const char *func, const char *fmt, ...) {
    FILE *fp = log_fp;
    if (!fp || !(log_level & level)) return;
    char stamp[kStampLen];
    get_formatted_time(stamp);
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    // An entry's text longer than 2047 characters is cut here.
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // One formatted write per entry keeps lines of different threads apart.
    std::fprintf(fp, "%s amberWard %s: %s: %s\n", stamp, level_word(level), func, text);
}

extern "C" void daemon_log_prefix(const char *location, char *prefix, size_t len) {
    prefix[0] = '\0';
    if (!location || !*location) {
        std::printf(
            "\n\t\tlogfiles_location is not specified, logs will be available in "
            "current directory");
        return;
    }
    // A prefix cut short would name another directory, so a location that does not fit in len
    // counts as unusable.
    if (!is_accessable_directory(location) ||
        std::snprintf(prefix, len, "%s/", location) >= static_cast<int>(len)) {
        prefix[0] = '\0';
        std::printf(
            "\n\t\tUnable to access logfiles_location, logs will be available in "
            "current directory");
    }
}

extern "C" int open_daemon_log(const char *prefix, int daemon_id, char *path_out, size_t path_len) {
    char name[64];
    std::snprintf(name, sizeof name, "%s.%d.XXXXXX", "amberWard", daemon_id);
    int n = std::snprintf(path_out, path_len, "%s%s.log", prefix, name);
    // The 4 is the length of ".log", which follows the XXXXXX that mkstemps fills in; a path cut
    // by path_len has lost that ending and is refused before the call.
    int fd = n > 0 && static_cast<size_t>(n) < path_len ? mkstemps(path_out, 4) : -1;
    if (fd < 0) {
        std::printf("Failed to open the log_file");
        return -1;
    }
    FILE *fp = fdopen(fd, "a+");
    if (!fp) {
        close(fd);
        std::printf("Unable to open/create log file: %s, NO LOGS will be available\n", path_out);
        return -1;
    }
    std::printf("\n\t\tLogs will be available in %s file\n", path_out);
    // Set before setvbuf so that its failure can still be logged to the file.
    log_fp = fp;
    int rc = setvbuf(fp, g_log_buffer, _IOLBF, sizeof g_log_buffer);
    if (rc != 0) {
        LOG_ERR("Failed to set setvbuf");
        close_daemon_log();
        return rc;
    }
    return 0;
}

extern "C" void close_daemon_log(void) {
    if (log_fp) {
        std::fclose(log_fp);
        log_fp = nullptr;
    }
}
