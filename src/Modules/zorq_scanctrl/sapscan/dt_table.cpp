/*
 * Maps a pair of type and subtype numbers to a MIME name and two extension lists. The table starts
 * as a static array; loading a file replaces it with a heap copy of that array, whose rows the
 * file then overrides or extends. The table pointer and its row count are shared globals that must
 * change together, and a generation counter records each reset and each completed load. A reset or
 * a load frees the previous heap rows, so pointers into the table must not be kept across either.
 * The dump writes the current table in the format the loader reads.
 */
#include "dt_table.h"

#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sapscan_alloc.h"
#include "sapscan_log.h"
#include "zorq_file.h"

extern "C" {

// Each row holds type, subtype, MIME name and two extension lists. A list has a semicolon before
// and after every name, so a search for ;doc; cannot hit part of a longer name such as docx. Names
// are in lower case, as the loader makes those from a file. Where a type has a -1 row besides
// others, the -1 row comes last, as with 58: 0, 1, then -1. The strings are literals and must not
// be freed. Removing a row without lowering DT_BUILTIN_ROWS leaves a zeroed row with null strings
// at the end; adding one without raising it does not compile.
dt_row_t g_dt_builtin_rows[DT_BUILTIN_ROWS] = {
    {-2, -1, (char *)"unknown/unknown", (char *)"*", (char *)"*"},
    {1, 6, (char *)"application/vnd.ms-outlook", (char *)";msg;", (char *)";msg;"},
    {1, 7, (char *)"application/vnd.ms-publisher", (char *)";pub;", (char *)";pub;"},
    {1, -1, (char *)"application/msword", (char *)";doc;dot;", (char *)";doc;dot;"},
    {2, -1, (char *)"application/vnd.ms-powerpoint", (char *)";ppt;pot;pps;ppa;", (char *)";ppt;pot;pps;ppa;"},
    {3, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4, -1, (char *)"application/vnd.ms-excel", (char *)";xls;xlt;xla;", (char *)";xls;xlt;xla;"},
    {5, -1, (char *)"application/com", (char *)";com;", (char *)";com;"},
    {-1, 11, (char *)"application/octet-stream", (char *)"*", (char *)";com;"},
    {6, -1, (char *)"image/ico", (char *)";ico;", (char *)";ico;"},
    {7, -1, (char *)"application/octet-stream", (char *)"*", (char *)";exe;com;"},
    {8, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {9, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {10, -1, (char *)"image/x-pcx", (char *)";pcx;", (char *)";pcx;"},
    {11, -1, (char *)"application/x-cpio", (char *)"*", (char *)"*"},
    {12, -1, (char *)"image/ppm", (char *)";ppm;", (char *)";ppm;"},
    {13, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {14, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {15, -1, (char *)"application/x-arc-compressed", (char *)";arc;", (char *)";arc;"},
    {16, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {17, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {18, -1, (char *)"text/plain", (char *)"*", (char *)";txt;msg;"},
    {19, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {20, -1, (char *)"application/x-tar", (char *)";tar;", (char *)";tar;"},
    {21, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {22, -1, (char *)"video/x-fli", (char *)";fli;", (char *)";fli;"},
    {23, -1, (char *)"unknown/unknown", (char *)"*", (char *)"*"},
    {24, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {25, -1, (char *)"application/rar", (char *)";rar;", (char *)";rar;"},
    {26, -1, (char *)"application/msaccess", (char *)";mdb;", (char *)";mdb;"},
    {27, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {28, 1, (char *)"text/html", (char *)"*", (char *)";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {28, -1, (char *)"text/plain", (char *)"*", (char *)";txt;msg;"},
    {29, -1, (char *)"text/plain", (char *)"*", (char *)"*"},
    {30, -1, (char *)"application/msword", (char *)";doc;dot;", (char *)";doc;dot;"},
    {31, -1, (char *)"video/x-ms-asf", (char *)";asf;wma;wmv;", (char *)";asf;wma;wmv;"},
    {32, -1, (char *)"video/quicktime", (char *)";heic;heics;heif;heifs;m4a;m4b;m4p;m4r;m4v;mov;movie;mp4;qt;", (char *)";heic;heics;heif;heifs;m4a;m4b;m4p;m4r;m4v;mov;movie;mp4;qt;"},
    {33, -1, (char *)"video/mpeg", (char *)"*", (char *)"*"},
    {34, -1, (char *)"image/png", (char *)";png;", (char *)";png;"},
    {35, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {36, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {37, -1, (char *)"image/x-pict", (char *)";pct;", (char *)";pct;"},
    {38, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {39, -1, (char *)"application/postscript", (char *)";ai;", (char *)";ai;"},
    {40, -1, (char *)"audio/x-aiff", (char *)";aiff;aif;aifc;", (char *)";aiff;aif;aifc;"},
    {41, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {42, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {43, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {44, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {45, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {46, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {47, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {48, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {49, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {51, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {52, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {53, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {54, -1, (char *)"application/x-director", (char *)";dcr;", (char *)";dcr;"},
    {57, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {58, 0, (char *)"image/vnd.dwg", (char *)";dwg;", (char *)";dwg;"},
    {58, 1, (char *)"image/vnd.dwg", (char *)";dwg;", (char *)";dwg;"},
    {58, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {61, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {65, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {66, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {68, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {69, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {70, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {71, -1, (char *)"text/plain", (char *)"*", (char *)"*"},
    {72, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {74, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {75, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {76, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {78, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {79, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {80, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {81, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {83, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {84, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {85, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {86, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {87, -1, (char *)"audio/x-realaudio", (char *)";ra;", (char *)";ra;"},
    {90, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {92, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {94, -1, (char *)"video/x-scm", (char *)";scm;", (char *)";scm;"},
    {95, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {96, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {97, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {98, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {99, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {100, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {101, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {102, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {103, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {104, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {106, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {107, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {109, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {110, -1, (char *)"image/x-wmf", (char *)";wmf;", (char *)";wmf;"},
    {112, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {115, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {116, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {117, -1, (char *)"unknown/unknown", (char *)"*", (char *)"*"},
    {118, -1, (char *)"unknown/unknown", (char *)"*", (char *)"*"},
    {119, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {120, -1, (char *)"image/x-cpt", (char *)";cpt;", (char *)";cpt;"},
    {121, -1, (char *)"application/x-bzip2", (char *)"*", (char *)"*"},
    {122, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {123, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {124, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {125, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {126, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {127, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {128, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {129, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {200, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {201, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {202, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {203, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4000, -1, (char *)"text/plain", (char *)"*", (char *)";txt;msg;"},
    {4001, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4002, -1, (char *)"image/jpeg", (char *)";jpg;jpeg;jpe;jif;jfif;jfi;", (char *)";jpg;jpeg;jpe;jif;jfif;jfi;"},
    {4003, 3, (char *)"application/x-silverlight-app", (char *)";xap;", (char *)";xap;"},
    {4004, -1, (char *)"audio/basic", (char *)";snd;au;", (char *)";snd;au;"},
    {4003, -1, (char *)"application/zip", (char *)";zip;zipx;", (char *)";zip;zipx;"},
    {4005, -1, (char *)"application/x-java-class", (char *)";class;", (char *)";class;"},
    {4006, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4007, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4008, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4009, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4010, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4011, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4012, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4013, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4014, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4015, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4016, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4017, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4018, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4019, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4020, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4021, -1, (char *)"image/msp", (char *)";msp;", (char *)";msp;"},
    {4022, -1, (char *)"image/msp", (char *)";msp;", (char *)";msp;"},
    {4023, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4024, -1, (char *)"image/tiff", (char *)";tif;tiff;", (char *)";tif;tiff;"},
    {4025, -1, (char *)"application/wordperfect", (char *)";wp;wp5;wp6;wpd;w60;w61;", (char *)";wp;wp5;wp6;wpd;w60;w61;"},
    {4026, -1, (char *)"image/x-ras", (char *)";ras;", (char *)";ras;"},
    {4027, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4028, -1, (char *)"audio/midi", (char *)";mid;midi;rmi;mdi;kar;", (char *)";mid;midi;rmi;mdi;kar;"},
    {4029, -1, (char *)"application/msword", (char *)";doc;dot;", (char *)";doc;dot;"},
    {4030, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4031, -1, (char *)"audio/x-mpeg-3", (char *)";mp3;", (char *)";mp3;"},
    {4032, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4033, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4034, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4035, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4036, -1, (char *)"application/vnd.rn-realmedia", (char *)";rm;", (char *)";rm;"},
    {4037, -1, (char *)"font/ttf", (char *)";dfont;otc;otf;ttc;tte;ttf;", (char *)";dfont;otc;otf;ttc;tte;ttf;"},
    {4038, -1, (char *)"application/x-shockwave-flash", (char *)";swf;", (char *)";swf;"},
    {4039, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4040, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4041, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4042, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4043, -1, (char *)"application/postscript", (char *)";ps;", (char *)";ps;"},
    {4044, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4045, 1, (char *)"application/vnd.openxmlformats-officedocument.wordprocessingml.document", (char *)";docx;dotx;docm;dotm;", (char *)";docx;dotx;docm;dotm;"},
    {4045, 2, (char *)"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", (char *)";xlsx;xltx;xlsm;xltm;xlam;xlsb;", (char *)";xlsx;xltx;xlsm;xltm;xlam;xlsb;"},
    {4045, 3, (char *)"application/vnd.openxmlformats-officedocument.presentationml.presentation", (char *)";pptx;potx;ppsx;ppam;pptm;potm;ppsm;", (char *)";pptx;potx;ppsx;ppam;pptm;potm;ppsm;"},
    {4045, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {4046, -1, (char *)"image/vnd.ms-modi", (char *)";mdi;", (char *)";mdi;"},
    {4047, -1, (char *)"video/x-flv", (char *)";flv;", (char *)";flv;"},
    {4048, -1, (char *)"application/vnd.oasis.opendocument", (char *)";odf;", (char *)";odf;"},
    {4049, -1, (char *)"application/java-archive", (char *)";ear;jar;rar;sar;war;zip;", (char *)";ear;jar;rar;sar;war;zip;"},
    {4050, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {6000, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {6001, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {6002, -1, (char *)"text/plain", (char *)"*", (char *)"*"},
    {6003, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {6004, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {6005, -1, (char *)"image/gif", (char *)";gif;", (char *)";gif;"},
    {6006, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {6007, -1, (char *)"application/postscript", (char *)";ps;", (char *)";ps;"},
    {6008, -1, (char *)"application/rtf", (char *)";rtf;", (char *)";rtf;"},
    {6010, -1, (char *)"text/plain", (char *)"*", (char *)"*"},
    {6011, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {6012, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {6013, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {6014, -1, (char *)"audio/x-voc", (char *)";voc;", (char *)";voc;"},
    {6015, -1, (char *)"application/pdf", (char *)";pdf;", (char *)";pdf;"},
    {6016, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {6017, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {6018, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {6019, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {2000, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {2001, -1, (char *)"image/bmp", (char *)";bmp;", (char *)";bmp;"},
    {2002, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {2003, -1, (char *)"application/x-gzip", (char *)"*", (char *)"*"},
    {2004, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {2005, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {1000, -1, (char *)"application/octet-stream", (char *)"*", (char *)"*"},
    {-1, 1, (char *)"application/javascript", (char *)";js;jsxinc;jsx;ztl;", (char *)";js;jsxinc;jsx;ztl;"},
    {-1, 2, (char *)"application/ecmascript", (char *)";es;", (char *)";es;"},
    {-1, 4, (char *)"application/sar", (char *)";sar;", (char *)";sar;"},
    {-1, 5, (char *)"application/x-alf", (char *)";alf;", (char *)";alf;"},
    {-1, 6, (char *)"application/x-otf", (char *)";otf;", (char *)";otf;"},
    {-1, 7, (char *)"application/x-kep", (char *)";kep;", (char *)";kep;"},
    {-1, 8, (char *)"application/x-sim", (char *)";sim;", (char *)";sim;"},
    {-1, 9, (char *)"application/x-sapshortcut", (char *)";sap;sapc;", (char *)";sap;sapc;"},
    {-1, 10, (char *)"text/xml", (char *)"*", (char *)";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {1003, 1, (char *)"text/xml", (char *)"*", (char *)";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {1003, 2, (char *)"text/xml", (char *)"*", (char *)";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {1003, 3, (char *)"text/xml", (char *)"*", (char *)";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {1003, -1, (char *)"text/xml", (char *)"*", (char *)";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {-1, 12, (char *)"image/svg+xml", (char *)";svg;", (char *)";svg;"},
    {-1, 13, (char *)"text/xsl", (char *)";xsl;", (char *)";xsl;"},
    {-1, 14, (char *)"application/x-vbs", (char *)"*", (char *)"*"},
    {-1, 15, (char *)"application/xhtml+xml", (char *)"*", (char *)";dhtm;dhtml;htm;html;htx;sht;shtm;shtml;stml;xht;xhtm;xhtml;xml;txt;"},
    {-1, 16, (char *)"text/csv", (char *)"*", (char *)";csv;txt;"},
    {-1, 17, (char *)"application/hta", (char *)";hta;", (char *)";hta;"},
    {1006, -1, (char *)"font/ttf", (char *)";dfont;otc;otf;ttc;tte;ttf;", (char *)";dfont;otc;otf;ttc;tte;ttf;"},
};

// Either the static array or a heap table that owns its rows and strings. Comparing it with
// g_dt_builtin_rows is how the code tells which one it has, so it must not point into the middle
// of either.
dt_row_t *DataTypeTable = g_dt_builtin_rows;
// Number of filled rows in DataTypeTable. free_rows relies on it, so it must never count a slot
// whose strings are not set yet.
int32_t g_ulNumOfDtTable = DT_BUILTIN_ROWS;
// Lets a holder of results derived from the table notice that they are stale: remember the value
// and compare it later. A completed load raises it by two, once for the reset at its start and
// once at its end.
uint32_t g_dt_table_generation = 0;
}

namespace {

// Characters of a line without the terminating null, so buffers need one byte more, 4096.
enum { LINE_MAX_CHARS = 4095 };

// For heap tables only, as the built-in strings are literals. The last row may be half filled
// after a failed copy, in which case sap_free is handed null pointers.
void free_rows(dt_row_t *rows, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    sap_free(rows[i].mime);
    sap_free(rows[i].ext);
    sap_free(rows[i].compat);
  }
  sap_free(rows);
}

// A heap copy of the built-in rows, or null.
dt_row_t *copy_builtin(void) {
  // Zeroed memory matters here: strings not yet reached are null, so a half-filled row can be
  // released.
  dt_row_t *t = static_cast<dt_row_t *>(sap_calloc(DT_BUILTIN_ROWS, sizeof(dt_row_t)));
  if (!t) return nullptr;
  for (int i = 0; i < DT_BUILTIN_ROWS; ++i) {
    t[i].type = g_dt_builtin_rows[i].type;
    t[i].subtype = g_dt_builtin_rows[i].subtype;
    t[i].mime = sap_strdup(g_dt_builtin_rows[i].mime);
    // Each copy is made only if the one before it succeeded. A failure at any of the three
    // therefore ends with compat null, and one test covers them all; if ext fails, for example,
    // compat is never tried and stays null.
    t[i].ext = t[i].mime ? sap_strdup(g_dt_builtin_rows[i].ext) : nullptr;
    t[i].compat = t[i].ext ? sap_strdup(g_dt_builtin_rows[i].compat) : nullptr;
    if (!t[i].compat) {
      // i + 1 includes the row that failed, which may already own its MIME name and extension
      // list.
      free_rows(t, i + 1);
      return nullptr;
    }
  }
  return t;
}

// Works in place. The cast to unsigned char is needed because tolower is undefined for negative
// values, which bytes from 0x80 up would be where char is signed.
void lower(char *s) {
  for (; *s; ++s) *s = static_cast<char>(tolower(static_cast<unsigned char>(*s)));
}

// Accepts negative numbers although strtoul is unsigned: "-1" wraps to the largest unsigned long,
// its low 32 bits are 0xFFFFFFFF, and the signed cast turns that into -1. Text without leading
// digits gives 0, and whatever follows the digits is ignored.
int32_t as_number(const char *s) {
  return static_cast<int32_t>(static_cast<uint32_t>(strtoul(s, nullptr, 10)));
}

// Reads one line of at most 4095 characters into buf (4096 bytes); a longer
// line is cut there and its rest skipped. False at the end of the file.
bool read_line(FILE *f, char *buf) {
  if (!fgets(buf, LINE_MAX_CHARS + 1, f)) return false;
  size_t n = strlen(buf);
  // fgets stores at most 4095 characters, so a full buffer without a newline at its end means the
  // line goes on. Shorter reads are complete lines or the last line of the file.
  if (n == LINE_MAX_CHARS && buf[n - 1] != '\n') {
    int c;
    // Reads away the rest of the long line; otherwise its tail would come back as a line of its
    // own and be parsed as a row.
    while ((c = fgetc(f)) != EOF && c != '\n') {
    }
  }
  // Cuts at the first CR or LF, which handles both line endings. With neither present strcspn
  // gives the length, and the write only repeats the terminating null.
  buf[strcspn(buf, "\r\n")] = 0;
  return true;
}

}  // namespace

namespace {

// Both files are opened as root by the safe reader and writer: never
// through a planted link, never waiting on a FIFO; only a regular file is
// read, and the dump replaces only a regular file of one link (a new one is
// private).
FILE *open_regular(const char *path, bool write) {
  if (write) return zorq_fopen_for_write(path, "w");
  int fd = zorq_open_for_read(path, nullptr);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, "r");
  // Once fdopen succeeds the stream owns the descriptor and fclose releases it. If it fails, the
  // descriptor is still ours to close.
  if (!f) close(fd);
  return f;
}

}  // namespace

extern "C" {

// Puts the built-in rows back and frees a loaded table. Calling it again is harmless, since the
// pointer then equals the static array and nothing is freed. The loader also uses it to undo a
// load that ran out of memory.
void ResetDataTypeTable(void) {
  __atomic_add_fetch(&g_dt_table_generation, 1, __ATOMIC_SEQ_CST);
  // Must come before the count is reset: free_rows needs the row count of the heap table, which
  // may be larger than the built-in one.
  if (DataTypeTable && DataTypeTable != g_dt_builtin_rows) free_rows(DataTypeTable, g_ulNumOfDtTable);
  DataTypeTable = g_dt_builtin_rows;
  g_ulNumOfDtTable = DT_BUILTIN_ROWS;
}

// Leaves the built-in rows in place if path is null, the file cannot be opened or a string copy
// fails. Otherwise the result is the built-in rows with those of the file laid over them: a known
// pair is replaced, a new one appended, and no row is ever removed.
void InitDataTypeTable(const char *path) {
  ResetDataTypeTable();
  if (!path) return;
  FILE *f = open_regular(path, false);
  if (!f) return;
  // The loader frees single strings and resizes the array, neither of which is possible with the
  // static rows, so it works on a heap copy.
  dt_row_t *table = copy_builtin();
  if (!table) {
    fclose(f);
    ResetDataTypeTable();
    return;
  }
  // The copy becomes the current table before any line is read. From here on every failure path
  // can simply call ResetDataTypeTable, which finds the copy and frees it.
  DataTypeTable = table;
  g_ulNumOfDtTable = DT_BUILTIN_ROWS;

  char *line = static_cast<char *>(sap_malloc(LINE_MAX_CHARS + 1));
  if (!line) {
    fclose(f);
    ResetDataTypeTable();
    return;
  }
  // Rows count only inside the [DataTypeTable] section, so lines ahead of its header are ignored.
  // The section may be left and entered again.
  bool in_rows = false;
  while (read_line(f, line)) {
    // Blank lines have to be dropped here, because further down a line with no fields would end
    // the load.
    if (line[0] == 0) continue;
    // The whole line must equal the header, in any letter case. Inside the section any other
    // header is taken for a row, has too few fields and stops the reading.
    if (strcasecmp(line, "[DataTypeTable]") == 0) {
      in_rows = true;
      continue;
    }
    if (strcasecmp(line, "[NqaObjectTypeTable]") == 0) {
      in_rows = false;
      continue;
    }
    if (!in_rows) continue;
    // The fields point into line and last only until the next read, which is why the table gets
    // copies of them.
    char *field[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    int nf = 0;
    // Splits at tabs. Several tabs in a row count as one separator, so a field cannot be empty:
    // "1", two tabs and "x" give two fields, not three. Spaces stay part of a field, and text
    // after the fifth is ignored.
    for (char *p = line; *p && nf < 5;) {
      while (*p == '\t') ++p;
      if (!*p) break;
      field[nf++] = p;
      while (*p && *p != '\t') ++p;
      // Ends the field and moves past the tab. At the end of the line p stays on the null, which
      // stops the loop.
      if (*p) *p++ = 0;
    }
    if (nf < 5) {
      SAP_LOG(5, "Invalid line: '%s','%s','%s','%s','%s'\n", field[0] ? field[0] : "(null)",
              field[1] ? field[1] : "(null)", field[2] ? field[2] : "(null)", field[3] ? field[3] : "(null)",
              field[4] ? field[4] : "(null)");
      // A line with fewer than five fields ends the reading but does not undo it. Rows applied so
      // far stay, and the normal clean-up below still runs.
      break;
    }
    int32_t type = as_number(field[0]);
    int32_t subtype = as_number(field[1]);
    // Only the two extension lists are lower-cased; the MIME name keeps the spelling of the file.
    lower(field[3]);
    lower(field[4]);
    int32_t at = -1;
    // Looks for exactly this pair, so -1 matches only a row that holds -1. Rows appended earlier
    // in the same load are searched too, so if a pair occurs twice in the file, the later line
    // wins and no duplicate arises.
    for (int32_t i = 0; i < g_ulNumOfDtTable; ++i)
      if (DataTypeTable[i].type == type && DataTypeTable[i].subtype == subtype) {
        at = i;
        break;
      }
    if (at >= 0) {
      // All three copies are made before the old strings are freed. If one fails, the row still
      // owns its old strings and the reset can free the table as usual.
      char *mime = sap_strdup(field[2]);
      char *ext = mime ? sap_strdup(field[3]) : nullptr;
      char *compat = ext ? sap_strdup(field[4]) : nullptr;
      if (!compat) {
        SAP_LOG(3, "SetupDataTypeTable(): DataTypeTable[%d] = '%s','%s','%s' failed\n", at, field[2], field[3],
                field[4]);
        sap_free(mime);
        sap_free(ext);
        sap_free(line);
        fclose(f);
        ResetDataTypeTable();
        return;
      }
      dt_row_t *r = &DataTypeTable[at];
      sap_free(r->mime);
      sap_free(r->ext);
      sap_free(r->compat);
      r->mime = mime;
      r->ext = ext;
      r->compat = compat;
      continue;
    }
    // Grows the array by a single row. The result goes to a separate pointer because a failed
    // realloc leaves the old block valid, and overwriting DataTypeTable with null would lose it.
    dt_row_t *grown = static_cast<dt_row_t *>(
        sap_realloc(DataTypeTable, (static_cast<size_t>(g_ulNumOfDtTable) + 1) * sizeof(dt_row_t)));
    if (!grown) continue;  // the table keeps its rows; this one is skipped
    // Stored at once, since the old block may have moved and its address is no longer valid. The
    // count stays as it was until the new slot is filled.
    DataTypeTable = grown;
    int32_t idx = g_ulNumOfDtTable;
    char *mime = sap_strdup(field[2]);
    char *ext = mime ? sap_strdup(field[3]) : nullptr;
    char *compat = ext ? sap_strdup(field[4]) : nullptr;
    // The count does not include the new slot yet, so the reset below frees only complete rows and
    // never reads the uninitialised one. Copies made for this row belong to no row and are freed
    // here.
    if (!compat) {
      SAP_LOG(3, "SetupDataTypeTable(): DataTypeTable[%d] = '%s','%s' failed\n", idx, field[2], field[3]);
      sap_free(mime);
      sap_free(ext);
      sap_free(line);
      fclose(f);
      ResetDataTypeTable();
      return;
    }
    DataTypeTable[idx] = dt_row_t{type, subtype, mime, ext, compat};
    // Raised last, when the row is complete. With 200 rows, for example, the new one goes to index
    // 200 and the count becomes 201.
    g_ulNumOfDtTable = idx + 1;
  }
  sap_free(line);
  fclose(f);
  // Marks the end of the load. Results taken from the table after the opening reset but before its
  // last row was applied become stale as well.
  __atomic_add_fetch(&g_dt_table_generation, 1, __ATOMIC_SEQ_CST);
}

// Writes the table in use, whether built-in or loaded, in row order. Loading the dump again gives
// the same pairs, since %d writes -1 as text that as_number turns back into -1, and read_line
// strips the CR and LF.
void DumpDataTypeTable(const char *path) {
  if (!path) return;
  FILE *f = open_regular(path, true);
  if (!f) return;
  // The loader skips every row ahead of this header, so it has to be the first line.
  fputs("[DataTypeTable]\r\n", f);
  for (int32_t i = 0; i < g_ulNumOfDtTable; ++i) {
    const dt_row_t &r = DataTypeTable[i];
    fprintf(f, "%d\t%d\t%s\t%s\t%s\r\n", r.type, r.subtype, r.mime, r.ext, r.compat);
  }
  fclose(f);
}
}
