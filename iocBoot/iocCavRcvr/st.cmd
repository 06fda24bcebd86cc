#!../../bin/linux-x86_64/cavRcvrIoc
#- Example start-up script: an IOC serving two cavity BPM receivers.
#-
#- Run it from this directory:   ../../bin/linux-x86_64/cavRcvrIoc st.cmd
#- tools/demo does that for you, with the receiver simulator.
#-
#- Settings taken from the environment (defaults after the '='):
#-   RCVR0_PORT, RCVR1_PORT   UDP ports of receivers 0 and 1 on 127.0.0.1
#-   CAVRCVR_PREFIX           record name prefix; records are named
#-                            <prefix><receiver>:<name>, e.g. CAV:RCVR0:Online
#-   CAVRCVR_POLL             poll period in seconds written at init (0..127)
#-   CAVRCVR_ACCESS           1 polls the receivers from the start, 0 leaves
#-                            them alone until PollEnable is set

< envPaths

epicsEnvSet("PREFIX", "$(CAVRCVR_PREFIX=CAV:RCVR)")
epicsEnvSet("POLL", "$(CAVRCVR_POLL=1)")
epicsEnvSet("ACCESS", "$(CAVRCVR_ACCESS=1)")

## The database path: cavRcvr.substitutions names its template without a
## folder, and dbLoadRecords looks for it in these folders
epicsEnvSet("EPICS_DB_INCLUDE_PATH", "$(TOP)/db")

## Register all support components: base, the receiver library, asyn,
## devBusMapped and devGenVar
dbLoadDatabase "$(TOP)/dbd/cavRcvrIoc.dbd"
cavRcvrIoc_registerRecordDeviceDriver pdbbase

## One asyn UDP port per receiver, each reply one datagram (noProcessEos 1):
##   drvAsynIPPortConfigure(<port name>, "<host>:<udp port> UDP", 0, 0, 1)
## Put the receiver's own address here for a real receiver.
drvAsynIPPortConfigure("RCVR0", "127.0.0.1:$(RCVR0_PORT=50000) UDP", 0, 0, 1)
drvAsynIPPortConfigure("RCVR1", "127.0.0.1:$(RCVR1_PORT=50001) UDP", 0, 0, 1)

## Attach each receiver, before iocInit:
##   cavityRcvrInit(<receiver number 0..23>, <asyn port>, "drvRcvrUdpInit")
## This reads the firmware version, creates the devices "Rcvr<n>",
## "RcvrDbg<n>", "RcvrAcc<n>", "RcvrPoll<n>" and the variables "RcvrVar<n>"
## that the records below use, writes 0x20 to the BPM CSR and starts the
## receiver's poll thread (Rcvr<n>_Read).
cavityRcvrInit(0, "RCVR0", "drvRcvrUdpInit")
cavityRcvrInit(1, "RCVR1", "drvRcvrUdpInit")

## The records of each receiver; db/cavRcvr.substitutions lists the
## receivers, P, POLL and ACCESS apply to all of them.
dbLoadTemplate("$(TOP)/db/cavRcvr.substitutions", "P=$(PREFIX),POLL=$(POLL),ACCESS=$(ACCESS)")

## With autosave (docs/autosave.md): restore cavRcvr_settings.req in pass 1
## and add INIT=NO,PUSH=YES to the macros above.

## Access security (docs/access-security.md): add
## ASG_SET=CAVRCVR_SET,ASG_EXPERT=CAVRCVR_EXPERT,ASG_RO=CAVRCVR_RO to the
## macros above and load the rules (edit the user names first):
#asSetFilename("$(TOP)/db/cavRcvr.acf")

iocInit

## Useful at the prompt:
##   dbl                      list the records
##   dbior devCavRcvr 1       the receiver support's driver report
##   dbpr CAV:RCVR0:Online 1  one record
##   asynReport 1             the asyn ports
