// The line settings of every Windows program of the project: the window tool's port and
// the command line's.
#pragma once

#include <windows.h>

// Binary, 8E1-framed data with no flow control, no replacement and no discarding of
// any byte; the reserved flag bits stay as the driver reported them.
inline void set_line_settings(DCB* dcb, DWORD baud_rate) {
    dcb->BaudRate = baud_rate;
    dcb->ByteSize = 8;
    dcb->Parity = EVENPARITY;
    dcb->StopBits = ONESTOPBIT;
    dcb->fBinary = TRUE;
    dcb->fParity = FALSE;
    dcb->fOutxCtsFlow = FALSE;
    dcb->fOutxDsrFlow = FALSE;
    dcb->fDtrControl = DTR_CONTROL_DISABLE;
    dcb->fDsrSensitivity = FALSE;
    dcb->fTXContinueOnXoff = TRUE;
    dcb->fOutX = FALSE;
    dcb->fInX = FALSE;
    dcb->fErrorChar = FALSE;
    dcb->fNull = FALSE;
    dcb->fRtsControl = RTS_CONTROL_DISABLE;
    dcb->fAbortOnError = FALSE;
}
