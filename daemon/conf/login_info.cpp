// The cluster login record (see login_info.h).
#include "login_info.h"

LoginInfo glgn_info{};
pthread_mutex_t lgn_lock = PTHREAD_MUTEX_INITIALIZER;
