/**
 * Named pipes for Java programs: {@link quenbry.pipes.NamedPipeServer} listens on a pipe name
 * and accepts connections, {@link quenbry.pipes.NamedPipe} is one end of a connection, in
 * message or byte-stream mode ({@link quenbry.pipes.PipeMode}).
 *
 * <p>The module loads a native library, so it needs native access: {@code
 * --enable-native-access=quenbry.pipes} on the module path, {@code ALL-UNNAMED} on the class
 * path (the jar's manifest grants it when the jar is run with {@code java -jar}).
 */
module quenbry.pipes {
    exports quenbry.pipes;
}
