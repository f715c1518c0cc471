// Codec type ids (the codecType of a VideoEncDesc or AudioEncDesc) and the
// plug-in class ids of the codec plug-ins shipped with the library.
//
// A host writes the codec type of every encoded sample it pushes; the codec
// manager picks the decoder plug-in by it. Decoder preferences map a codec
// type to plug-in class ids in the order they are tried.
//
// Payload of one sample, per codec type:
//   H.264      one access unit, Annex B byte stream (start codes); the
//              parameter sets travel in band, at the latest with the first
//              key frame.
//   HEVC       likewise (VPS, SPS and PPS in band).
//   MJPEG      one complete JPEG picture.
//   MPEG-4     one video object plane (part 2 visual); the configuration
//              headers (VOS/VOL) in band, at the latest with the first key
//              frame.
//   G.711      one byte per sample; 8000 samples per second, one channel,
//              unless the decoder was told otherwise through SetOption.
//   AAC        one or more whole ADTS frames (each frame carries its own
//              header, so no out-of-band configuration is needed).
//
// Each Guid is given in its registry text form and in memory order (first
// group little-endian 32-bit, second and third little-endian 16-bit, last
// eight bytes as written; see Guid.h). Header-only constants, safe to read
// from any thread.
#pragma once

#include "Guid.h"

namespace Tamrel {

// ---- Codec types ----------------------------------------------------------

// {38FF58AB-A396-45AB-90BC-6ECCF473571D}
inline const Guid kCodecTypeH264 = {
    {0xAB, 0x58, 0xFF, 0x38, 0x96, 0xA3, 0xAB, 0x45, 0x90, 0xBC, 0x6E, 0xCC, 0xF4, 0x73, 0x57, 0x1D}};
// {B3590D64-6817-4123-9B14-55EF875CA92B}
inline const Guid kCodecTypeHevc = {
    {0x64, 0x0D, 0x59, 0xB3, 0x17, 0x68, 0x23, 0x41, 0x9B, 0x14, 0x55, 0xEF, 0x87, 0x5C, 0xA9, 0x2B}};
// {3CB87569-E55A-41F8-935C-0FB1A95466D6}
inline const Guid kCodecTypeMjpeg = {
    {0x69, 0x75, 0xB8, 0x3C, 0x5A, 0xE5, 0xF8, 0x41, 0x93, 0x5C, 0x0F, 0xB1, 0xA9, 0x54, 0x66, 0xD6}};
// {78677B10-3884-442F-92F2-870B7025F0B8}: MPEG-4 part 2 visual
inline const Guid kCodecTypeMpeg4Video = {
    {0x10, 0x7B, 0x67, 0x78, 0x84, 0x38, 0x2F, 0x44, 0x92, 0xF2, 0x87, 0x0B, 0x70, 0x25, 0xF0, 0xB8}};
// {8F9ED235-365C-4980-B201-34C46184135A}: G.711 mu-law
inline const Guid kCodecTypeG711MuLaw = {
    {0x35, 0xD2, 0x9E, 0x8F, 0x5C, 0x36, 0x80, 0x49, 0xB2, 0x01, 0x34, 0xC4, 0x61, 0x84, 0x13, 0x5A}};
// {E5F7940E-99B1-4900-A8C3-E82402F479D9}: G.711 A-law
inline const Guid kCodecTypeG711ALaw = {
    {0x0E, 0x94, 0xF7, 0xE5, 0xB1, 0x99, 0x00, 0x49, 0xA8, 0xC3, 0xE8, 0x24, 0x02, 0xF4, 0x79, 0xD9}};
// {E55ECD9F-3E62-4AB5-B9CA-CEFC24E7B9DB}: AAC in ADTS frames
inline const Guid kCodecTypeAac = {
    {0x9F, 0xCD, 0x5E, 0xE5, 0x62, 0x3E, 0xB5, 0x4A, 0xB9, 0xCA, 0xCE, 0xFC, 0x24, 0xE7, 0xB9, 0xDB}};

// ---- Plug-in classes of the FFmpeg codec module (tamrel_ffmpeg_codec) ------
//
// Each class decodes exactly one codec type, as a video decoder (0x20001) or
// an audio decoder (0x20002).

// {D4B5A7CA-EF84-4BE3-935A-DB565284FBD2}: H.264 video decoder
inline const Guid kFfmpegH264DecoderClassId = {
    {0xCA, 0xA7, 0xB5, 0xD4, 0x84, 0xEF, 0xE3, 0x4B, 0x93, 0x5A, 0xDB, 0x56, 0x52, 0x84, 0xFB, 0xD2}};
// {9A4C4613-1B83-4783-A26A-CC275F4A55CC}: HEVC video decoder
inline const Guid kFfmpegHevcDecoderClassId = {
    {0x13, 0x46, 0x4C, 0x9A, 0x83, 0x1B, 0x83, 0x47, 0xA2, 0x6A, 0xCC, 0x27, 0x5F, 0x4A, 0x55, 0xCC}};
// {4A5EBDC3-3674-4A12-9244-746F704A4EF5}: MJPEG video decoder
inline const Guid kFfmpegMjpegDecoderClassId = {
    {0xC3, 0xBD, 0x5E, 0x4A, 0x74, 0x36, 0x12, 0x4A, 0x92, 0x44, 0x74, 0x6F, 0x70, 0x4A, 0x4E, 0xF5}};
// {6B12DF36-F97D-4A61-8065-FA18A2AEAEAB}: MPEG-4 part 2 video decoder
inline const Guid kFfmpegMpeg4VideoDecoderClassId = {
    {0x36, 0xDF, 0x12, 0x6B, 0x7D, 0xF9, 0x61, 0x4A, 0x80, 0x65, 0xFA, 0x18, 0xA2, 0xAE, 0xAE, 0xAB}};
// {0215E134-12BA-4A6F-A770-C94D2B11B0D3}: G.711 mu-law audio decoder
inline const Guid kFfmpegG711MuLawDecoderClassId = {
    {0x34, 0xE1, 0x15, 0x02, 0xBA, 0x12, 0x6F, 0x4A, 0xA7, 0x70, 0xC9, 0x4D, 0x2B, 0x11, 0xB0, 0xD3}};
// {576A3874-291C-4A52-B9C4-B800CF3AADDF}: G.711 A-law audio decoder
inline const Guid kFfmpegG711ALawDecoderClassId = {
    {0x74, 0x38, 0x6A, 0x57, 0x1C, 0x29, 0x52, 0x4A, 0xB9, 0xC4, 0xB8, 0x00, 0xCF, 0x3A, 0xAD, 0xDF}};
// {B8506EF0-5DA8-4CD2-A60C-A3B2AD0C802D}: AAC audio decoder
inline const Guid kFfmpegAacDecoderClassId = {
    {0xF0, 0x6E, 0x50, 0xB8, 0xA8, 0x5D, 0xD2, 0x4C, 0xA6, 0x0C, 0xA3, 0xB2, 0xAD, 0x0C, 0x80, 0x2D}};

}  // namespace Tamrel
