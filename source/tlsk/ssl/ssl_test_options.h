/*
 * Group B option bits acted on only in builds made for testing (the shipped
 * library drops them when they are set): a client that damages its RSA
 * pre-master secret on purpose, so that tests see a server's answer to a bad
 * ClientKeyExchange.
 */
#ifndef SOURCE_TLSK_SSL_SSL_TEST_OPTIONS_H
#define SOURCE_TLSK_SSL_SSL_TEST_OPTIONS_H

#define R_SSL_OP_B_TEST_BAD_PMS_BYTE2 0x08000000u     /* corrupt the encrypted pre-master secret */
#define R_SSL_OP_B_TEST_BAD_PMS_OWN_BYTE1 0x10000000u /* corrupt the client's own copy */

#endif
