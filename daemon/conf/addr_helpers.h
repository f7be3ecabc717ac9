/* Address helpers shared by the configuration readers and the server
 * connections: IP literal checks, canonical IPv6 text, address comparison
 * and socket-address printing. Pure functions; any thread. */
#ifndef AW_DAEMON_ADDR_HELPERS_H
#define AW_DAEMON_ADDR_HELPERS_H

#include <cstddef>
#include <cstdint>

struct sockaddr;

/* 1 with *family 2 (IPv4 literal) or 10 (IPv6 literal); 0 otherwise, family
 * untouched. */
int get_addr_fam(const char *addr, uint16_t *family);

/* As get_addr_fam; an IPv6 text is rewritten in place into its canonical
 * form (within size). family may be null. */
int validate_ip_and_get_addr_fam(char *addr, size_t size, uint16_t *family);

/* 1 when both families are equal and both texts parse, in that family, to
 * the same address. */
int compare_ip(const char *a, const char *b, uint16_t family_a, uint16_t family_b);

/* The address as text and the port in host order, for families 2 and 10;
 * the port is set even when the text conversion fails. NULL on failure. */
char *get_port_and_hostname(const struct sockaddr *sa, char *buf, uint16_t *port, size_t size,
                            uint16_t family);

#endif
