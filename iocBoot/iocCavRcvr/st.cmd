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

## Register all support components: base, the receiver library, asyn,
## devBusMapped and devGenVar
dbLoadDatabase "$(TOP)/dbd/cavRcvrIoc.dbd"
cavRcvrIoc_registerRecordDeviceDriver pdbbase

## Each receiver: db/cavRcvr.iocsh configures its asyn UDP port RCVR<n>,
## attaches it with cavityRcvrInit (before iocInit) and loads its records
## <P><n>:<name>. This reads the firmware version, creates the devices
## "Rcvr<n>", "RcvrDbg<n>", "RcvrAcc<n>", "RcvrPoll<n>" and the variables
## "RcvrVar<n>" that the records use, writes 0x20 to the BPM CSR and starts
## the receiver's poll thread (Rcvr<n>_Read).
## Put the receiver's own address in HOST for a real receiver.
epicsEnvSet("CAVRCVR", "$(TOP)")
iocshLoad("$(CAVRCVR)/db/cavRcvr.iocsh", "N=0,HOST=127.0.0.1,PORT=$(RCVR0_PORT=50000),P=$(PREFIX),POLL=$(POLL),ACCESS=$(ACCESS)")
iocshLoad("$(CAVRCVR)/db/cavRcvr.iocsh", "N=1,HOST=127.0.0.1,PORT=$(RCVR1_PORT=50001),P=$(PREFIX),POLL=$(POLL),ACCESS=$(ACCESS)")
## The module's version, one record per IOC: <P>:CavRcvrVersion
dbLoadRecords("$(CAVRCVR)/db/cavRcvrVersion.db", "P=$(PREFIX):")

## With autosave (docs/autosave.md): restore cavRcvr_settings.req in pass 1
## and add INIT=NO,PUSH=YES to the macros above.

## Access security (docs/access-security.md): add
## ASG_SET=CAVRCVR_SET,ASG_EXPERT=CAVRCVR_EXPERT,ASG_RO=CAVRCVR_RO to the
## macros above and load the rules (edit the user and host names first);
## asCheckClientIP makes the IOC take a client's host from its address
#var asCheckClientIP 1
#asSetFilename("$(TOP)/db/cavRcvr.acf")

iocInit

## Useful at the prompt:
##   dbl                      list the records
##   dbior devCavRcvr 1       the receiver support's driver report
##   dbpr CAV:RCVR0:Online 1  one record
##   asynReport 1             the asyn ports
