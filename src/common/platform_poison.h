#pragma once
// Forced into every source of the macOS flavour: names that exist only on
// Linux become compile errors, so a relapse fails here and not first on a
// Mac. The system headers that declare them come first; their include guards
// keep later includes from tripping the poison.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#undef SOCK_CLOEXEC
#undef SOCK_NONBLOCK
#undef MSG_NOSIGNAL
#undef MSG_MORE
#undef O_PATH
#undef SYS_gettid

#pragma GCC poison SOCK_CLOEXEC SOCK_NONBLOCK MSG_NOSIGNAL MSG_MORE O_PATH SYS_gettid
#pragma GCC poison pthread_condattr_setclock pthread_setname_np pthread_getattr_np
#pragma GCC poison accept4 pipe2 dup3 gettid syscall
#pragma GCC poison epoll_create epoll_create1 epoll_ctl epoll_wait
#pragma GCC poison eventfd timerfd_create signalfd sendfile splice
