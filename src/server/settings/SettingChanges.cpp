/*
 * Compares two settings records field by field and returns a mask of sc flags, one for each part
 * of the running server a difference touches; outputs get this mask in ApplySettings.
 */
#include "server/settings/SettingChanges.h"

namespace brivanta::server {

uint32_t SettingChanges(const TSetting& before, const TSetting& after) {
    uint32_t changes = 0;
    if (before.Driver != after.Driver || before.Tag != after.Tag ||
        before.FormatIndex != after.FormatIndex || before.Port != after.Port ||
        before.Password != after.Password || before.Tls != after.Tls ||
        before.TlsCertificate != after.TlsCertificate || before.TlsKey != after.TlsKey) {
        changes |= scStream;
    }
    // A new rate or channel count sets both bits: changing only SampleRate gives scStream |
    // scDevice.
    if (before.SampleRate != after.SampleRate || before.Channels != after.Channels) {
        changes |= scStream | scDevice;
    }
    if (before.Device != after.Device) {
        changes |= scDevice;
    }
    if (before.ExtMode != after.ExtMode || before.ExtPort != after.ExtPort ||
        before.ExtPID != after.ExtPID || before.ExtPass != after.ExtPass ||
        before.ExtIPOnly != after.ExtIPOnly || before.ExtIP != after.ExtIP ||
        before.ExtBind != after.ExtBind) {
        changes |= scExternal;
    }
    if (before.BlockSize != after.BlockSize) {
        changes |= scBlockSize;
    }
    if (before.MaxConnections != after.MaxConnections) {
        changes |= scMaxConnections;
    }
    // The Icecast flag also follows Name and Http.TitleType, so a new TitleType sets scIcecast
    // and, through the Http comparison below, scHttp too.
    if (before.Icecast != after.Icecast || before.Name != after.Name ||
        before.Http.TitleType != after.Http.TitleType) {
        changes |= scIcecast;
    }
    if (before.Http != after.Http) {
        changes |= scHttp;
    }
    if (before.Relay != after.Relay) {
        changes |= scRelay;
    }
    if (before.Fallback != after.Fallback) {
        changes |= scFallback;
    }
    // Some fields set no bit: Auto, Delay, ToTray, SendInterval, LogDays, AlarmCommand, Position
    // and the plug-ins. A change to only those returns 0.
    return changes;
}

}  // namespace brivanta::server
