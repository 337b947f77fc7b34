/*
 * Defines the three sentinel errors the cipher code reports, each with its fixed message.
 */
#include "crypt/cipher.hpp"

namespace kelmor::crypt {

const base::Error ErrIncorrectPassphrase = base::Error::sentinel("crypt: incorrect passphrase");
const base::Error ErrIntegrity = base::Error::sentinel("crypt: integrity check failed");
const base::Error ErrTruncated = base::Error::sentinel("crypt: truncated message");

}  // namespace kelmor::crypt
