/*
 * Declares the C interface as plain enums, structs and function pointers, so C callers and C++
 * code share one layout. Each call takes a peer-connection or data-channel id. Callback setters
 * and the description, candidate and channel calls are the ways in and out. State and log values
 * are fixed integers that cross the boundary unchanged.
 */
#pragma once
// The stack's C interface: peer connections and data channels named by
// positive integer ids. Calls return an id or 0 on success and a negative
// error code on failure. Callbacks run on one callback thread, in the order
// the stack raised them; no library lock is held while they run, so rtc*
// calls may be made from inside them. After rtcDelete* returns, no callback
// for that id runs any more.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// All error codes are negative, so they can never collide with the positive ids or the 0 that
// successful calls return.
#define RTC_ERR_SUCCESS 0
#define RTC_ERR_INVALID -1
#define RTC_ERR_FAILURE -2
#define RTC_ERR_NOT_AVAIL -3
#define RTC_ERR_TOO_SMALL -4

// Explicit values fix the numbers seen by C callers.
typedef enum {
    RTC_NEW = 0,
    RTC_CONNECTING = 1,
    RTC_CONNECTED = 2,
    RTC_DISCONNECTED = 3,
    RTC_FAILED = 4,
    RTC_CLOSED = 5
} rtcState;

// The numbering differs from rtcState (DISCONNECTED is 5 here but 3 there), so one enum cannot be
// cast to the other.
typedef enum {
    RTC_ICE_NEW = 0,
    RTC_ICE_CHECKING = 1,
    RTC_ICE_CONNECTED = 2,
    RTC_ICE_COMPLETED = 3,
    RTC_ICE_FAILED = 4,
    RTC_ICE_DISCONNECTED = 5,
    RTC_ICE_CLOSED = 6
} rtcIceState;

typedef enum { RTC_GATHERING_NEW = 0, RTC_GATHERING_INPROGRESS = 1, RTC_GATHERING_COMPLETE = 2 } rtcGatheringState;

// Levels rise with verbosity, from 0 (none) to 6 (verbose).
typedef enum {
    RTC_LOG_NONE = 0,
    RTC_LOG_FATAL = 1,
    RTC_LOG_ERROR = 2,
    RTC_LOG_WARNING = 3,
    RTC_LOG_INFO = 4,
    RTC_LOG_DEBUG = 5,
    RTC_LOG_VERBOSE = 6
} rtcLogLevel;

typedef enum { RTC_CERTIFICATE_DEFAULT = 0, RTC_CERTIFICATE_ECDSA = 1, RTC_CERTIFICATE_RSA = 2 } rtcCertificateType;

typedef enum { RTC_TRANSPORT_POLICY_ALL = 0, RTC_TRANSPORT_POLICY_RELAY = 1 } rtcTransportPolicy;

// iceServers points to iceServersCount C strings; portRangeBegin and portRangeEnd give the two
// ends of a port range.
typedef struct {
    const char** iceServers;
    int iceServersCount;
    const char* proxyServer;
    const char* bindAddress;
    rtcCertificateType certificateType;
    rtcTransportPolicy iceTransportPolicy;
    bool enableIceTcp;
    bool enableIceUdpMux;
    bool disableAutoNegotiation;
    bool forceMediaTransport;
    uint16_t portRangeBegin;
    uint16_t portRangeEnd;
    int mtu;
    int maxMessageSize;
    bool enableRegularNatPunch;
} rtcConfiguration;

// All four fields have fixed widths, so the layout does not depend on the platform's int size.
typedef struct {
    uint32_t size;
    uint32_t version;
    int32_t fd;
    uint32_t reserved;
} rtcAdoptUdpSocketOptions;

// Ordering and reliability are separate flags, each with its own lifetime and retransmit limits.
typedef struct {
    bool unordered;
    bool unreliable;
    unsigned int maxPacketLifeTime;
    unsigned int maxRetransmits;
} rtcReliability;

// Extends rtcCreateDataChannel's label-only form with reliability, a protocol string and stream
// settings.
typedef struct {
    rtcReliability reliability;
    const char* protocol;
    bool negotiated;
    bool manualStream;
    uint16_t stream;
} rtcDataChannelInit;

typedef void (*rtcLogCallbackFunc)(rtcLogLevel level, const char* message);
typedef void (*rtcDescriptionCallbackFunc)(int pc, const char* sdp, const char* type, void* ptr);
typedef void (*rtcCandidateCallbackFunc)(int pc, const char* cand, const char* mid, void* ptr);
typedef void (*rtcStateChangeCallbackFunc)(int pc, rtcState state, void* ptr);
typedef void (*rtcIceStateChangeCallbackFunc)(int pc, rtcIceState state, void* ptr);
typedef void (*rtcGatheringStateCallbackFunc)(int pc, rtcGatheringState state, void* ptr);
typedef void (*rtcDataChannelCallbackFunc)(int pc, int dc, void* ptr);
typedef void (*rtcOpenCallbackFunc)(int id, void* ptr);
typedef void (*rtcClosedCallbackFunc)(int id, void* ptr);
typedef void (*rtcErrorCallbackFunc)(int id, const char* error, void* ptr);
// `size` is an int, like rtcSendMessage's size, so a negative value can carry the same text/binary
// distinction.
typedef void (*rtcMessageCallbackFunc)(int id, const char* message, int size, void* ptr);
typedef void (*rtcBufferedAmountLowCallbackFunc)(int id, void* ptr);

void rtcInitLogger(rtcLogLevel level, rtcLogCallbackFunc cb);
void rtcSetUserPointer(int id, void* ptr);

int rtcCreatePeerConnection(const rtcConfiguration* config);
int rtcCreatePeerConnectionWithUdpSocket(const rtcConfiguration* config, const rtcAdoptUdpSocketOptions* options);
int rtcDeletePeerConnection(int pc);

int rtcSetLocalDescriptionCallback(int pc, rtcDescriptionCallbackFunc cb);
int rtcSetLocalCandidateCallback(int pc, rtcCandidateCallbackFunc cb);
int rtcSetStateChangeCallback(int pc, rtcStateChangeCallbackFunc cb);
int rtcSetIceStateChangeCallback(int pc, rtcIceStateChangeCallbackFunc cb);
int rtcSetGatheringStateChangeCallback(int pc, rtcGatheringStateCallbackFunc cb);
int rtcSetDataChannelCallback(int pc, rtcDataChannelCallbackFunc cb);

int rtcSetLocalDescription(int pc, const char* type);
int rtcSetRemoteDescription(int pc, const char* sdp, const char* type);
int rtcAddRemoteCandidate(int pc, const char* cand, const char* mid);
// The caller supplies both output buffers and their sizes.
int rtcGetSelectedCandidatePair(int pc, char* local, int localSize, char* remote, int remoteSize);

int rtcCreateDataChannel(int pc, const char* label);
int rtcCreateDataChannelEx(int pc, const char* label, const rtcDataChannelInit* init);
int rtcDeleteDataChannel(int dc);
int rtcClose(int dc);
int rtcGetDataChannelLabel(int dc, char* buffer, int size);
int rtcGetDataChannelReliability(int dc, rtcReliability* reliability);

int rtcSetOpenCallback(int id, rtcOpenCallbackFunc cb);
int rtcSetClosedCallback(int id, rtcClosedCallbackFunc cb);
int rtcSetErrorCallback(int id, rtcErrorCallbackFunc cb);
int rtcSetMessageCallback(int id, rtcMessageCallbackFunc cb);
int rtcSetBufferedAmountLowThreshold(int id, int amount);
int rtcSetBufferedAmountLowCallback(int id, rtcBufferedAmountLowCallbackFunc cb);
// Returns bool, so unlike the int calls it cannot report a negative error code; an unknown id is
// indistinguishable from a closed one.
bool rtcIsOpen(int id);
int rtcGetBufferedAmount(int id);
// size >= 0: binary message of `size` bytes; size < 0: NUL-terminated text.
int rtcSendMessage(int id, const char* data, int size);

#ifdef __cplusplus
}
#endif
