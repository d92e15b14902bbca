// The box in which Go refuses to start, with the way on where the window has
// one: a job whose sum file now gives another checksum can take that one.
#pragma once

#include "StartRun.h"

class QWidget;

namespace tavrel {

enum class GoRefusalChoice {
    Closed,
    TakeNewChecksum,  // check the file against the sum file's new checksum (result.Digest)
};

GoRefusalChoice ShowGoRefusal(QWidget* parent, const StartResult& result);

}  // namespace tavrel
