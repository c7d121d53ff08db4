// The socket object that a transaction engine serves.
#pragma once

#include "zandrelle/base/if_unknow.h"

namespace zorv {

class transaction;

class ifsock : public virtual if_unknow {
public:
    // A listening socket accepted new_handle; false refuses it (the engine then closes it), true
    // hands the handle over to the object.
    virtual bool on_accept(int new_handle, transaction* owner) = 0;
    // The socket can take more data.
    virtual void on_sendable() = 0;
    // The socket is readable (or has hung up, or has an error); the last three arguments are 0.
    virtual void on_readable(int handle, transaction* owner, int, int, int) = 0;
};

}  // namespace zorv
